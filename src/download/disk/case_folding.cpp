/*
 * Finds out whether two spellings that differ only in case reach the same file, by experiment in
 * probe() and by inspection in guess(). Names are looked up relative to the destination's open
 * handle, so the answer is about the folder opened, wherever its path leads by now.
 */
#include "download/disk/case_folding.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "common/system_error.h"

namespace pixmora {
namespace {

// exFAT's magic number, which older kernel headers lack.
constexpr unsigned long kExfatMagic = 0x2011BAB0;

// `name` with the case of every ASCII letter turned over.
std::string otherCase(const std::string& name) {
  std::string turned = name;
  for (char& c : turned) {
    // The cctype functions are undefined for negative values, which a plain char may hold.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::islower(u) != 0) {
      c = static_cast<char>(std::toupper(u));
    } else if (std::isupper(u) != 0) {
      c = static_cast<char>(std::tolower(u));
    }
  }
  return turned;
}

}  // namespace

Result<bool> CaseFolding::probe(const Destination& dir) {
  // The two names must differ in case alone; the process id keeps probes of separate processes
  // apart.
  std::string lower = ".pixmora-case-probe-" + std::to_string(::getpid()) + "-x";
  std::string upper = ".PIXMORA-CASE-PROBE-" + std::to_string(::getpid()) + "-X";
  int fd = ::openat(dir.fd(), lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // A probe file left behind under this name serves as well as a new one.
  if (fd < 0 && errno == EEXIST) fd = ::openat(dir.fd(), lower.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", dir.path() + "/" + lower, errno));
  ::close(fd);
  struct stat info {};
  // Must come before the unlink: only while the lower-case file exists does finding the upper-case
  // name prove anything.
  bool same = ::fstatat(dir.fd(), upper.c_str(), &info, 0) == 0;
  ::unlinkat(dir.fd(), lower.c_str(), 0);
  return same;
}

Result<bool> CaseFolding::probe(const std::string& dir) {
  auto opened = PIXMORA_TRY(Destination::open(dir, "the probe"));
  return probe(opened);
}

bool CaseFolding::guess(const Destination& dir, const std::string& name) {
  struct stat named {};
  struct stat turned {};
  std::string other = otherCase(name);
  // A name without letters, such as "2024", turns into itself and would prove nothing, so it is
  // left to the file system's type.
  if (other != name && ::fstatat(dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
    // Finding the other spelling is not enough: where case counts, "a.jpg" and "A.jpg" can be two
    // files, with different inodes.
    return ::fstatat(dir.fd(), other.c_str(), &turned, AT_SYMLINK_NOFOLLOW) == 0 && turned.st_dev == named.st_dev &&
           turned.st_ino == named.st_ino;
  }
  struct statfs system {};
  if (::fstatfs(dir.fd(), &system) != 0) return false;
  auto kind = static_cast<unsigned long>(system.f_type);
  return kind == MSDOS_SUPER_MAGIC || kind == kExfatMagic;
}

}  // namespace pixmora
