// The longest texts the program takes from the service's answers. A name
// of the file system is at most 255 bytes and an id a few dozen, so a text
// thousands of bytes long is a fault of the service; refused where it is
// read, it never reaches the names, the store or an error line whole.
// Called by the decoders of the service's answers; stateless.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace pixmora::api {

// Ids, names, MD5 sums and listing markers.
constexpr size_t kMostTextBytes = 4096;
// Download and playback addresses, which may carry long signatures.
constexpr size_t kMostAddressBytes = 16384;

// Fails with `the service sent a FIELD of N bytes, more than the MOST this
// program takes: "START..."` when `value` is longer than `most`; START is
// the value's first 32 bytes, with anything but printable ASCII escaped.
Result<void> checkBound(std::string_view field, std::string_view value, size_t most);

}  // namespace pixmora::api
