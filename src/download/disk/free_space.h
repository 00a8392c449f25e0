// FreeSpace: whether what a run still has to fetch fits on the file system
// that holds its destination. A run asks before its first transfer, so that
// a drive too small for the export is told at once rather than hours later,
// and again when a write meets a full disk, so that the run ends with the
// same figures instead of failing file after file.
//
// The room is what the file system leaves to an ordinary user (f_bavail
// blocks of f_frsize bytes), of the destination's own handle, so that a
// path leading elsewhere meanwhile changes nothing. The place named in the
// message is the mount point of that file system, read from
// /proc/self/mountinfo, or the destination's path when it cannot be found.
//
// Pure functions of the file system and their arguments: any thread may
// call them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "download/disk/destination.h"

namespace pixmora {

// Marks the error of a destination too small for what the run has to fetch.
extern const Error ErrNotEnoughSpace;

// "not enough free space: needs 120 GB, 80.1 GB free on /media/usb" when
// `needed` bytes do not fit in `available`; nothing when they do.
std::optional<Error> spaceShortfall(int64_t needed, int64_t available, std::string_view where);

// The bytes an ordinary user may still write on the destination's file system.
Result<int64_t> freeBytes(const Destination& destination);

// The mount point, in `mountinfo` (the text of /proc/self/mountinfo), of
// the file system of device `major`:`minor`. When it is mounted at several
// places, the deepest one that holds `path`; when none holds it, the first.
// Nothing when the device is not there.
std::optional<std::string> mountPointIn(std::string_view mountinfo, unsigned major, unsigned minor,
                                        std::string_view path);

// Where the destination's file system is mounted, or the destination's own
// path when that cannot be told.
std::string mountPointOf(const Destination& destination);

// The free-space check itself: ErrNotEnoughSpace with its message when
// `needed` bytes do not fit on the destination's file system. Fails too
// when the room cannot be read.
Result<void> checkFreeSpace(const Destination& destination, int64_t needed);

}  // namespace pixmora
