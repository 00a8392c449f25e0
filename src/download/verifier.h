// Verifier: checks an export on disk against the queue of the last listing.
//
// First asks the service how many media it counts now: a queue holding
// fewer (media added since, or a listing that never came out whole) is no
// complete export, whatever is on disk. Then walks the queue in id order,
// works out where each row's file lies with the export's own naming
// (ExportPaths, which reads the paths the exports recorded and writes
// none), and has a few reader threads read each file whole and compute its
// MD5 sum, to compare size and sum with the service's. A file the next
// export will move to its place (ExportPaths' earlier path: its folder
// renamed at the service, or its name written otherwise by an earlier
// version) is read where it lies while its place holds nothing. A media the service
// answered 404 for (DB::GetGoneMedia) whose file is not right is reported
// as no longer at the service. The media the filter of the last export
// into the destination left out (recordExportInto) are neither looked for
// nor counted, and their files, from an earlier export, are no leftovers;
// with no export recorded there, the destination is checked against the
// whole account. Then looks through the
// root folder for files that no row accounts for: those at the recorded
// path of a media the listing no longer holds are removed at the service
// (RemovedMedia) when the queue holds all the service counts, the others
// leftovers. Findings reach the caller in queue order, those files last.
// Everything is read through one handle on the destination (Destination),
// and the check refuses to go on once the destination's path leads to
// another folder (a drive unplugged, its mount point left bare).
//
// Threads: run() works on the calling thread, which also receives every
// callback; the reader threads are its own and are joined before it
// returns. The DB and the directoriesRepo outlive the Verifier and are used
// by no other thread meanwhile (the directories need the sign-in: their
// names come from the service).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "common/context.h"
#include "common/error.h"
#include "db/db.h"
#include "download/naming/directories.h"

namespace pixmora {

struct VerifyFinding {
  enum class Kind {
    Verified,      // size and MD5 sum as the service has them
    Unverifiable,  // the right size, but the service gave no MD5 sum
    Missing,       // no file where the media belongs
    WrongSize,
    WrongMD5,
    Unreadable,  // there, but could not be read
    Leftover,    // a file no media accounts for
    Partial,     // a leftover "+partial" file, from a transfer cut short
    // Listed, but the service answered 404 for its bytes: any file there
    // (its actualSize) is an earlier copy, kept.
    NoLongerAtService,
    // The file of a media the last listing no longer holds, where the
    // export put it: kept until a prune moves it away.
    RemovedAtService,
  };
  Kind kind = Kind::Verified;
  std::string mediaID;  // empty for leftovers
  std::string path;     // relative to the root folder
  int64_t expectedSize = 0;
  int64_t actualSize = 0;
  std::string expectedMD5;
  std::string actualMD5;
  std::string error;    // why an unreadable file could not be read
  bool onDisk = false;  // NoLongerAtService: a file is there

  // "verified", "unverifiable", "missing", "wrong size", "wrong MD5",
  // "unreadable", "leftover", "partial", "no longer at the service",
  // "removed at the service".
  static std::string_view name(Kind kind);
};

struct VerifyTotals {
  int64_t files = 0;  // listed media the last export's filter keeps
  int64_t bytes = 0;  // their sizes as listed
  int64_t readFiles = 0;
  int64_t readBytes = 0;
  int64_t verified = 0;
  int64_t unverifiable = 0;
  int64_t missing = 0;
  int64_t wrongSize = 0;
  int64_t wrongMD5 = 0;
  int64_t unreadable = 0;
  int64_t leftovers = 0;  // "+partial" files among them
  int64_t partials = 0;
  int64_t noLongerAtService = 0;
  int64_t removedAtService = 0;  // files of media no longer listed, still on disk
  int64_t serviceCount = 0;      // the media the service counts, asked before the walk
  // The last export's filter, as MediaFilter::describe tells it ("" for
  // none), and the listed media it left out.
  std::string filters;
  int64_t filteredOut = 0;

  // Media the service counts beyond the listing's.
  int64_t unlisted() const { return serviceCount > files + filteredOut ? serviceCount - files - filteredOut : 0; }
  // Every media the service counts is listed, on disk and verified, or
  // could not be verified for want of a sum. Leftovers, and files of media
  // removed at the service, do not count against it; media the service
  // still lists but no longer gives do.
  // Whether the queue checked against comes from a listing during which the
  // account stood still; one that changed may have missed a live media.
  bool listingSettled = true;
  // Whether an export into this destination is recorded: without one, the
  // destination is checked against the whole account.
  bool exportRecorded = true;
  // Nothing was there to check while the service counts media (a filter
  // that keeps none of them): no proof of anything.
  bool checkedNothing() const { return files == 0 && serviceCount > 0; }
  bool ok() const {
    return listingSettled && !checkedNothing() &&
           missing + wrongSize + wrongMD5 + unreadable + noLongerAtService + unlisted() == 0;
  }
  void add(VerifyFinding::Kind kind);
};

// Where the checking has got to: media checked so far and their bytes.
struct VerifyProgress {
  int64_t files = 0;
  int64_t totalFiles = 0;
  int64_t bytes = 0;
  int64_t totalBytes = 0;
};

class Verifier {
 public:
  struct Callbacks {
    std::function<void(const VerifyFinding&)> finding;
    std::function<void(const VerifyProgress&)> progress;  // after each checked media
  };

  // `readers` threads read and hash files, 0 for as many as suit the machine.
  Verifier(DB& db, directoriesRepo& directories, API& api, int readers = 0);

  // Checks the export below `destination` for the signed-in user. Fails when
  // nobody is signed in, the queue is empty, the last export's filter
  // cannot be read, the service's count cannot be
  // had, a directory cannot be resolved, the destination is not there or no
  // longer the folder the check started in ("the destination PATH is no
  // longer the folder the verification started in (was the drive
  // removed?)"), or `ctx` is cancelled ("context
  // canceled").
  Result<VerifyTotals> run(const Context& ctx, const std::string& destination, const Callbacks& callbacks);

 private:
  DB& db_;
  directoriesRepo& directories_;
  API& api_;
  int readers_;
};

}  // namespace pixmora
