// DB: the local store, one SQLite file holding the credentials, the export
// queue, the runs and the path each exported media was given.
//
// One handle, its operations written table by table: the pool, opening and
// the schema with its migrations in db.cpp; the queue (the media rows, the
// listing a Tx stages, gone media, partial validators) in queue_table.cpp;
// the recorded paths in paths_table.cpp; the runs and their failures in
// runs_table.cpp; the key/value table and the credentials in keys_table.cpp
// (their stored form in credentials_json.cpp).
//
// DB owns a small pool of SQLite connections: each operation borrows one for
// its own duration and gives it back, a Tx's operations too. At most
// two idle connections are kept. Every operation may be called from any
// thread; SQLite serialises writes, and a write that meets another
// connection's write lock waits up to 5000 ms, then fails with the busy error.
// No operation takes a Context: store work is short and not cancellable.
// The DB must outlive every Tx it hands out.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "common/error.h"

namespace pixmora {

// One queued media, as the queue stores it.
struct Media {
  std::string ID;
  std::string DirectoryID;
  std::string Filename;
  int64_t Size = 0;
  std::string DownloadURL;
  std::string PlaybackURL;
  std::string MD5Sum;

  bool operator==(const Media&) const = default;
};

// The summary of one export run, as the store keeps it. Times are
// milliseconds since the epoch (UTC); EndedAt stays 0 while the run goes on.
struct RunSummary {
  int64_t ID = 0;
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
  // "running", "finished", "failed" or "stopped" as stored; lastRunOf
  // reads a run whose process died as "interrupted".
  std::string Outcome;
  std::string Error;
  std::string Destination;
  std::string RootFolder;
  int64_t ListedFiles = 0;
  int64_t ListedBytes = 0;
  int64_t ExportedFiles = 0;  // downloaded in this run
  int64_t ExportedBytes = 0;
  int64_t PresentFiles = 0;  // already on disk, kept
  int64_t PresentBytes = 0;
  int64_t FailedFiles = 0;
  int64_t NotFoundFiles = 0;
  int64_t VerifiedFiles = 0;
  int64_t UnverifiableFiles = 0;
  // When the run's row was last written: the end of a run whose process died.
  int64_t UpdatedAt = 0;
  // Which process runs it, so that a run whose process died can be told
  // from one still going in another process.
  std::string Owner;
  // The media filter the run was given, in its stored form (MediaFilter's
  // toJson), "" for the whole account; the counters above count only the
  // media it keeps. FilteredFiles: the listed media it left out.
  std::string Filters;
  int64_t FilteredFiles = 0;
  int64_t MovedFiles = 0;  // already on disk at an earlier path, moved to their own
  int64_t MovedBytes = 0;
  // Files on disk of media the service no longer lists (a whole listing
  // left them out), found at the end of the run; those of them moved into
  // the Removed folder (PrunedInto, a full path); and why none were moved
  // although moving them was asked for ("" when nothing held them back).
  int64_t RemovedFiles = 0;
  int64_t PrunedFiles = 0;
  std::string PrunedInto;
  std::string PruneHeldBack;
  // Why no file was judged removed at the service in this run ("" when the
  // listing settled and removals were judged): the account changed while
  // it was listed.
  std::string RemovalsUnjudged;

  bool operator==(const RunSummary&) const = default;
};

// A file that a run could not export.
struct RunFailure {
  std::string MediaID;
  std::string Path;  // relative to the run's root folder
  std::string Reason;

  bool operator==(const RunFailure&) const = default;
};

// Where the export put a media's file, below the destination: given once,
// kept while the media's folder and name at the service stay the same, so
// that a media listed later never takes it. PreviousPath is the path the
// media had before its folder or name changed at the service ("" when it
// never did): its file may still lie there.
struct MediaPath {
  std::string MediaID;
  std::string Path;
  std::string PreviousPath;

  bool operator==(const MediaPath&) const = default;
};

// A queued media and the paths recorded for it ("" when none yet): where
// a run looks for its file before any transfer begins.
struct QueuedPath {
  std::string MediaID;
  std::string DirectoryID;
  std::string Filename;
  int64_t Size = 0;
  std::string Path;
  std::string PreviousPath;
  std::string PlaybackURL;  // not empty: a video

  bool operator==(const QueuedPath&) const = default;
};

// A queued media as a run walks the queue, with the paths recorded for it,
// if any.
struct QueuedMedia {
  Media Row;
  std::optional<MediaPath> Recorded;
};

// Totals of the queue.
struct DownloadStats {
  int64_t Files = 0;
  int64_t Bytes = 0;

  bool operator==(const DownloadStats&) const = default;
};

// What the partial file of a media was received under: the validator of
// the answer it holds the start of (an ETag as sent, quotes included, or
// else a Last-Modified date), and the media's size then.
struct PartialValidator {
  std::string Validator;
  int64_t Size = 0;

  bool operator==(const PartialValidator&) const = default;
};

class DB;
class Connection;

// One listing, staged: its rows go into a staging table, and become the
// queue at Commit, all at once, or not at all. No write transaction lasts
// the listing: each InsertMedia is one short transaction of its own, and so
// is Commit, so that a write of another connection (a refreshed token) waits
// at most for one of them. The queue stays that of the last listing
// committed until this one's Commit. Used by one thread; one listing at a
// time per store (the store lock keeps other programs out). A Tx dropped
// without Commit rolls back, as Rollback does; a listing that never got to
// either (a killed process) leaves rows that the next BeginListing clears.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  // Stages the rows of one page, in one short transaction: all of them or,
  // on failure, none. A row of an id staged before replaces it. A failed
  // insert leaves the Tx open.
  Result<void> InsertMedia(std::span<const Media> page);
  // A page of one row.
  Result<void> InsertMedia(const Media& media);
  // How many media the rows staged so far name: a media given twice counts once.
  Result<int64_t> CountStaged();
  // The queue is replaced at Commit by the rows staged, rather than merged
  // with them: media the listing did not give go with the old rows, and
  // only once the listing is committed whole.
  Result<void> DeleteMedia();
  // Ends the Tx: its rows become the queue in one short transaction; a
  // failed commit keeps none of them and leaves the queue as it was.
  Result<void> Commit();
  // Ends the Tx, keeping none of its rows. Safe to call on an ended Tx.
  void Rollback();

 private:
  friend class DB;
  explicit Tx(DB* db) : db_(db) {}

  DB* db_ = nullptr;  // null once ended
  bool replacesQueue_ = false;
};

class DB {
 public:
  // Opens the store at a connection string of the form
  // "file:PATH?mode=rwc&_journal_mode=WAL&_synchronous=NORMAL". Opening
  // touches no file; the first operation does, and reports what went wrong.
  static Result<std::unique_ptr<DB>> NewDB(const std::string& connectionString);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<void> CreateTables();
  Result<void> SetCredentials(const std::optional<Credentials>& credentials);
  Result<std::optional<Credentials>> GetCredentials();
  // Closes the idle connections; connections still borrowed close on return.
  Result<void> Close();

  // Begins a listing (Tx::InsertMedia), first clearing what a listing that
  // never ended left staged.
  Result<Tx> BeginListing();
  Result<std::optional<Media>> GetNextDownload(const std::string& afterID);
  // Up to `most` queued media after `afterID` in id order, each with its
  // recorded paths: a run's walk reads the queue a batch at a time rather
  // than a row and a path at a time. Empty at the queue's end.
  Result<std::vector<QueuedMedia>> GetNextDownloads(const std::string& afterID, int most);
  Result<DownloadStats> GetDownloadStats();
  // Calls `visit` with every queued media in id order, with its recorded
  // paths, in one read of the store; stops at, and gives, the first error
  // `visit` returns.
  Result<void> GetQueuedPaths(const std::function<Result<void>(const QueuedPath&)>& visit);
  // Every directory id the queue's rows name, each once.
  Result<std::vector<std::string>> GetDirectoryIDs();
  // Empties the queue, with any listing left staged, and forgets the media
  // no longer at the service and the validators of partial files.
  Result<void> DeleteMedia();

  // Media the service still lists but answered 404 for, by id: marked when
  // that happens, forgotten once the service gives the media again.
  Result<void> AddGoneMedia(const std::string& mediaID);
  Result<void> DeleteGoneMedia(const std::string& mediaID);
  Result<std::vector<std::string>> GetGoneMedia();

  // The paths the export gave, by media. Rows outlive the listings (a media
  // gone from the service keeps its path, so that no other media takes its
  // file) and are deleted only once that file has been moved away
  // (DeleteMediaPaths). SetMediaPath records `path` for the media;
  // a different path already recorded becomes its PreviousPath.
  Result<std::optional<MediaPath>> GetMediaPath(const std::string& mediaID);
  Result<void> SetMediaPath(const std::string& mediaID, const std::string& path);
  // Calls `visit` with every recorded path in media id order; stops at, and
  // gives, the first error `visit` returns.
  Result<void> GetMediaPaths(const std::function<Result<void>(const MediaPath&)>& visit);
  // The same for the media that the queue does not hold (those the last
  // whole listing left out) whose path or previous path begins with
  // `below`. The rows are read first, so `visit` may write.
  Result<void> GetUnlistedMediaPaths(const std::string& below,
                                     const std::function<Result<void>(const MediaPath&)>& visit);
  // Records each of `paths` as it is, previous path included, all in one
  // transaction: a copy of another store's records (the dry run's store of
  // its own).
  Result<void> PutMediaPaths(std::span<const MediaPath> paths);
  // Forgets the recorded paths of `mediaIDs`, all in one transaction: for
  // media whose files have been moved out of the export (prune).
  Result<void> DeleteMediaPaths(std::span<const std::string> mediaIDs);
  // The validator of a media's partial file, by media id: set when an
  // answer starts or continues the file, deleted once the file takes its
  // name or its partial file goes. Listings leave them be; DeleteMedia
  // forgets them all.
  Result<void> SetPartialValidator(const std::string& mediaID, const PartialValidator& validator);
  Result<std::optional<PartialValidator>> GetPartialValidator(const std::string& mediaID);
  Result<void> DeletePartialValidator(const std::string& mediaID);

  // Export runs, newest last. BeginRun stores a new run (its ID is ignored)
  // and gives its ID; UpdateRun writes every field of the run with that ID;
  // only the last few runs are kept, with their failures.
  Result<int64_t> BeginRun(const RunSummary& run);
  Result<void> UpdateRun(const RunSummary& run);
  Result<void> AddRunFailure(int64_t runID, const RunFailure& failure);
  Result<std::optional<RunSummary>> GetLastRun();
  // The run's failures in the order they were added, at most `limit`.
  Result<std::vector<RunFailure>> GetRunFailures(int64_t runID, int64_t limit);

  // The key of the row that holds the stored credentials, encoded as
  // SetCredentials writes them.
  static constexpr const char* kCredentialsKey = "credentials";

  // The key/value table. getKey gives nullopt when the key has no row.
  Result<void> setKey(const std::string& key, const std::string& value);
  Result<std::optional<std::string>> getKey(const std::string& key);

 private:
  friend class Tx;
  struct Options;
  explicit DB(std::unique_ptr<Options> options);

  class Lease;
  Result<Lease> lease();
  Result<std::unique_ptr<Connection>> borrow();
  void giveBack(std::unique_ptr<Connection> connection);
  // Runs one statement that takes one text parameter and gives no rows.
  Result<void> execWithText(const char* sql, const std::string& text);
  // Runs `work` in one write transaction of its own, taken at once: kept
  // when `work` succeeds and the commit too, rolled back otherwise.
  Result<void> writeTransaction(const std::function<Result<void>(Connection&)>& work);

  std::unique_ptr<Options> options_;
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by poolMutex_
  bool closed_ = false;                            // guarded by poolMutex_
};

// The stored JSON form of credentials, and its reading rules.
std::string encodeCredentials(const Credentials& credentials);
Result<Credentials> decodeCredentials(const std::string& text);

}  // namespace pixmora
