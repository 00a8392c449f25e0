// MediaPageDecoder: reads one page of the media listing while its body
// arrives from the connection, filling the records straight from the parser's
// events, so that neither the body nor a tree of it is ever held whole.
// API::GetMedia streams each page into a fresh decoder; api::decodeMediaPage
// feeds it a whole text.
//
// The page is the one JSON value at the start of the body; whatever follows
// it is not read. It is an array of media objects (null for an element reads
// as an empty media), or null for an empty page. Members are matched as the
// records read through common/json_read.h are: the exact name, failing that
// the name without regard to ASCII letter case; unknown members are skipped
// whatever they hold; a missing or null member leaves its field empty; a
// value of another type fails the whole page.
//
// One decoder reads one body, on one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "api/api.h"
#include "common/error.h"
#include "net/http_client.h"

namespace pixmora {

class MediaPageDecoder final : public BodySink {
 public:
  // A page of a thousand media takes well under 1 MiB; a body past this
  // is refused rather than read on.
  static constexpr size_t kMaxPageBytes = size_t{64} << 20;

  MediaPageDecoder();
  ~MediaPageDecoder() override;
  MediaPageDecoder(const MediaPageDecoder&) = delete;
  MediaPageDecoder& operator=(const MediaPageDecoder&) = delete;

  // Reads the next block of the body. Fails as soon as the page cannot be
  // read, which ends the transfer, and from then on with that same error.
  Result<void> write(std::span<const std::byte> data) override;

  // The page, once the whole body has been written. Errors: "unexpected end
  // of JSON input" for a body of white space alone, the parser's error
  // ("parse error: premature EOF") for one that is not JSON or stops short,
  // the record errors "cannot read media page: object, expected an
  // array", "cannot read \"size\": 1.5 is not an integer" and the like,
  // "media \"ID\" has a negative size: -5", and "the listing page is larger
  // than 64 MiB" (from write, once the body passes kMaxPageBytes).
  Result<std::vector<api::Media>> finish();

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace pixmora
