// FileDownload: one file of a run, from the look at what is on disk to the
// name it takes. A file already whole at its place is kept; one whole at
// the path it had before its folder or name changed is moved (MovePlan);
// any other is received under its partial name, going on from the bytes a
// stopped run left there (Range, with If-Range naming the validator the
// store keeps for it), checked against its MD5 sum, and renamed, or left
// whole to wait for a flush of the file system before its rename
// (nameAfterFlush). A failure of the file alone becomes its reason; one
// that concerns the whole run (endsTheRun) is handed back as an error.
//
// One FileDownload serves a whole run, made by DownloadManager's run task:
// exportFile() runs on the pool's threads, many at once, nameAfterFlush()
// on the flushes' thread. What it is given must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api/api.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "db/db.h"
#include "download/disk/destination.h"
#include "download/disk/file_writer.h"
#include "download/disk/flush_ahead.h"
#include "download/export_options.h"
#include "download/hashing/counting_writer.h"
#include "download/hashing/hash_lanes.h"
#include "download/hashing/md5.h"
#include "download/naming/export_paths.h"
#include "download/report/progress_task.h"
#include "download/report/run_report.h"
#include "download/sync/move_plan.h"
#include "download/transfer/bandwidth_limit.h"
#include "download/transfer/transfer_limit.h"

namespace pixmora {

// One row on its way, from the run task to a thread of the pool and back.
struct Transfer {
  Media row;
  ExportPaths::Place place;
  uint64_t era = 0;         // the TransferLimit's, when it began
  uint64_t generation = 0;  // the TransferLimit's, when it began
  // When its bytes were all in: its flush and rename may come much later,
  // with others', and would tell the link's pace badly.
  std::chrono::steady_clock::time_point received;
  // Set by the pool's thread, or by the flushes' for a file that waited for one.
  Result<std::optional<FileOutcome>> outcome;
  std::string reason;  // why the file failed, when it did
  int64_t held = 0;    // bytes ProgressTask holds for it
  // The validator of the answer the partial file holds the start of, sent
  // in If-Range when the transfer goes on from it; empty: none known.
  std::string validator;
  // Whether the store may hold a validator for the media, to be forgotten
  // when the partial file goes.
  bool validatorStored = false;
  bool carriedOver = false;  // it went on from a partial file an earlier run left
  // Where it comes back from: its transfer, which may leave it waiting for a
  // flush before its rename (ToFlush), or that flush and rename (Flushed).
  enum class Leg { Transfer, ToFlush, Flushed } leg = Leg::Transfer;
};

// The error that ends the whole run for `err`, met while exporting into
// `destination`; nothing when it concerns one file alone.
std::optional<Error> endsTheRun(const Destination& destination, const Error& err);

// What names the version of the file an answer carries, for If-Range when
// the transfer goes on from it: a strong ETag, or else a Last-Modified date
// at least a second before the answer's Date; empty when it has neither. A
// value that could not stand in a header as it is does not count.
std::string ifRangeValidator(const HttpResponseHead& head);

// Makes the folder of `place` below the destination.
Result<void> makeFolder(const Destination& destination, const ExportPaths::Place& place);

class FileDownload {
 public:
  // The run's parts a file's download works with.
  struct Parts {
    API& api;
    DB& db;
    Logger& logger;
    // The transfers' context: cancelled when the run ends.
    const Context& ctx;
    const Destination& destination;
    const ExportOptions& options;
    MovePlan& moves;
    ProgressTask& progress;
    TransferLimit& limit;
    FlushAhead& flushAhead;
    HashLanes* lanes;           // none where the processor cannot
    BandwidthLimit* bandwidth;  // none without a limit
  };

  explicit FileDownload(Parts parts) : parts_(parts) {}

  // On a thread of the pool. How the row's file ended, or nothing when it
  // failed for good (with transfer.reason told); an error ends the run. A
  // file left waiting for its flush comes back with Leg::ToFlush.
  Result<std::optional<FileOutcome>> exportFile(Transfer& transfer);
  // On the flushes' thread, for a file exportFile left written whole: its
  // rename once `flushed`, or its partial file taken away; the outcome goes
  // into `transfer`.
  void nameAfterFlush(Transfer& transfer, const Result<void>& flushed);

 private:
  // What a transfer goes on from: bytes its partial file already holds, fed
  // to `hash`; all of the file's only when they match its MD5.
  struct Carried {
    int64_t bytes = 0;
    Md5 hash;
  };
  // What of the partial file in `file` (left by a run that was stopped or
  // killed) the transfer goes on from; the rest of it, or all of it, is cut
  // away. Reads the validator the store holds for the media into `transfer`.
  Result<Carried> carryOver(Transfer& transfer, FileWriter& file);
  // Whether a transfer that ended with `err` (a stop; a failure of the link
  // that outlasted the retries, for a partial file an earlier run left)
  // leaves its partial file for the next run: when it holds bytes that an
  // MD5 or a validator can vouch for.
  bool keepsPartial(const Transfer& transfer, const Error& err) const;
  // The validator of `answer`, which starts or continues the transfer's
  // file, kept in the store for a later run.
  void noteValidator(Transfer& transfer, const HttpResponseHead& answer);
  // The store's validator for the transfer's media goes with its partial file.
  void forgetValidator(Transfer& transfer);
  Result<void> downloadFileWithCounter(Transfer& transfer, FileWriter& file, Carried carried);
  Result<void> receive(Transfer& transfer, FileWriter& file, CounterWriter& counter, bool& whole);

  Parts parts_;
};

}  // namespace pixmora
