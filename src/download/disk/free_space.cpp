/*
 * Compares the bytes needed with the room on the destination's file system and words the shortfall
 * for the user. checkFreeSpace() ties the steps together: freeBytes() gives the figure,
 * mountPointOf() the place to name, and spaceShortfall() decides. Failing to read the room is an
 * error, but failing to find the mount point only makes the message name the destination's path.
 */
#include "download/disk/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/system_error.h"
#include "common/text.h"

namespace pixmora {

// Also the tag spaceShortfall() puts on its error, whose own message carries the figures.
const Error ErrNotEnoughSpace("not enough free space");

namespace {

// A mount point as mountinfo writes it: space, tab, newline and backslash
// as three octal digits after a backslash.
std::string unescapedMountPoint(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie within the field, or the backslash is copied as it stands.
    bool octal = field[i] == '\\' && i + 3 < field.size();
    if (octal) {
      int value = 0;
      // Reads the digits in base 8, stopping at the first that is not octal: "\040" gives 0, 4,
      // then 32, a space, so "/media/my\040disk" becomes "/media/my disk".
      for (size_t d = 1; d <= 3 && octal; ++d) {
        char c = field[i + d];
        octal = c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      // Three octal digits reach 511, more than a byte holds; such a sequence is left as written.
      if (octal && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whether the folder `mountPoint` holds `path` (or is it).
bool holds(std::string_view mountPoint, std::string_view path) {
  // The rule below would look for a slash just after the prefix, and "/home" has an "h" there.
  if (mountPoint == "/") return path.starts_with("/");
  // The character after the prefix must end a level: "/media/usb" does not hold "/media/usb2".
  return path.starts_with(mountPoint) && (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

std::optional<Error> spaceShortfall(int64_t needed, int64_t available, std::string_view where) {
  // An exact fit is enough.
  if (needed <= available) return std::nullopt;
  return Error::tagged("not enough free space: needs " + formatBytes(needed) + ", " +
                           formatBytes(std::max<int64_t>(available, 0)) + " free on " + std::string(where),
                       ErrNotEnoughSpace);
}

Result<int64_t> freeBytes(const Destination& destination) {
  struct statvfs info {};
  if (::fstatvfs(destination.fd(), &info) != 0) {
    return std::unexpected(systemError("statvfs", destination.path(), errno));
  }
  // Both factors are widened first, so the product is worked out in 64 bits even where the fields
  // are narrower.
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

std::optional<std::string> mountPointIn(std::string_view mountinfo, unsigned major, unsigned minor,
                                        std::string_view path) {
  std::string device = std::to_string(major) + ":" + std::to_string(minor);
  std::optional<std::string> first, deepest;
  while (!mountinfo.empty()) {
    size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS ...": the third and fifth fields.
    std::vector<std::string_view> fields;
    // Stops at the fifth field: "36 25 8:1 / /media/usb rw" gives "8:1" as fields[2] and
    // "/media/usb" as fields[4].
    while (fields.size() < 5 && !line.empty()) {
      size_t space = line.find(' ');
      fields.push_back(line.substr(0, space));
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (fields.size() < 5 || fields[2] != device) continue;
    std::string mountPoint = unescapedMountPoint(fields[4]);
    if (!first) first = mountPoint;
    // With the device mounted at "/" and "/data", the path "/data/x" is held by both and the
    // longer "/data" wins. Lengths are compared after unescaping, and on a tie the earlier line
    // stays.
    if (holds(mountPoint, path) && (!deepest || mountPoint.size() > deepest->size())) deepest = mountPoint;
  }
  return deepest ? deepest : first;
}

std::string mountPointOf(const Destination& destination) {
  struct stat info {};
  if (::fstat(destination.fd(), &info) != 0) return destination.path();
  std::ifstream file("/proc/self/mountinfo");
  if (!file) return destination.path();
  // Read to the end as a stream, since files under /proc report a size of 0.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto found = mountPointIn(text, ::major(info.st_dev), ::minor(info.st_dev), destination.path());
  return found ? *found : destination.path();
}

Result<void> checkFreeSpace(const Destination& destination, int64_t needed) {
  int64_t available = PIXMORA_TRY(freeBytes(destination));
  if (auto shortfall = spaceShortfall(needed, available, mountPointOf(destination))) {
    return std::unexpected(*shortfall);
  }
  return {};
}

}  // namespace pixmora
