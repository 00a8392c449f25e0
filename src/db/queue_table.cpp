// The export queue: the media table, which holds the last whole listing;
// the listing under way, staged in media_listing until its Tx commits it
// into the queue; the media gone at the service (gone_media); and the
// validators of queued media's partial files (partial_validators).
// DB (db.h) is its handle; the tables themselves are made in db.cpp.
#include <sqlite3.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/db.h"
#include "db/lease.h"

namespace pixmora {
namespace {

// Holds the queue that a run walks in id order, and replaces or extends it from a listing staged
// beside it. BeginListing empties the staging table, InsertMedia fills it page by page, and Commit
// moves its rows into the queue in one transaction, so readers of the queue see the old rows until
// then. A Tx keeps no connection, only its DB pointer, and that pointer being null is what marks
// it as ended. The marks for gone media and the validators of partial files are tables of their
// own, which a commit does not touch.
constexpr const char* kNextDownload =
    "SELECT id, directory_id, filename, size, download_url, playback_url, md5sum FROM media "
    "WHERE id > ? ORDER BY id ASC LIMIT 1";
// The first seven columns must keep the order queuedMediaOf reads; the three after them are the
// recorded paths, NULL where the join found none.
constexpr const char* kNextDownloads =
    "SELECT media.id, media.directory_id, media.filename, media.size, media.download_url, media.playback_url, "
    "media.md5sum, media_paths.media_id, media_paths.path, media_paths.previous_path FROM media "
    "LEFT JOIN media_paths ON media_paths.media_id = media.id WHERE media.id > ? ORDER BY media.id ASC LIMIT ?";
// sum over an empty table is NULL, which ifnull turns into 0.
constexpr const char* kDownloadStats = "SELECT ifnull(count(*), 0) AS files, ifnull(sum(size), 0) AS bytes FROM media";
constexpr const char* kDeleteMedia = "DELETE FROM media;";
constexpr const char* kStageMedia =
    "INSERT OR REPLACE INTO media_listing (id, directory_id, filename, size, download_url, playback_url, "
    "md5sum) VALUES(?,?,?,?,?,?,?);";
// With a and b queued and b and c staged, a merge leaves a, b and c, with b as newly listed; when
// the queue was emptied first, only b and c remain.
constexpr const char* kQueueStagedMedia =
    "INSERT OR REPLACE INTO media (id, directory_id, filename, size, download_url, playback_url, md5sum) "
    "SELECT id, directory_id, filename, size, download_url, playback_url, md5sum FROM media_listing;";
constexpr const char* kDeleteStagedMedia = "DELETE FROM media_listing;";
// Marking a media that is already marked leaves its row alone and is no error.
constexpr const char* kAddGoneMedia = "INSERT OR IGNORE INTO gone_media (media_id) VALUES(?)";
constexpr const char* kDeleteGoneMedia = "DELETE FROM gone_media WHERE media_id = ?";
constexpr const char* kGoneMedia = "SELECT media_id FROM gone_media ORDER BY media_id";
constexpr const char* kDeleteAllGoneMedia = "DELETE FROM gone_media";
constexpr const char* kSetPartialValidator =
    "INSERT OR REPLACE INTO partial_validators (media_id, validator, size) VALUES(?,?,?)";
constexpr const char* kGetPartialValidator = "SELECT validator, size FROM partial_validators WHERE media_id = ?";
constexpr const char* kDeletePartialValidator = "DELETE FROM partial_validators WHERE media_id = ?";
constexpr const char* kDeleteAllPartialValidators = "DELETE FROM partial_validators";

// A queue row from the first seven columns of kNextDownload's form.
Media queuedMediaOf(sqlite3_stmt* row) {
  return Media{
      .ID = columnText(row, 0),
      .DirectoryID = columnText(row, 1),
      .Filename = columnText(row, 2),
      .Size = sqlite3_column_int64(row, 3),
      .DownloadURL = columnText(row, 4),
      .PlaybackURL = columnText(row, 5),
      .MD5Sum = columnText(row, 6),
  };
}

}  // namespace

// The staging table is shared by the whole store and its rows carry no mark of their Tx, so
// beginning a second listing would wipe the rows of one still open.
Result<Tx> DB::BeginListing() {
  auto conn = PIXMORA_TRY(lease());
  PIXMORA_CHECK(conn->exec(kDeleteStagedMedia));
  return Tx(this);
}

Result<std::optional<Media>> DB::GetNextDownload(const std::string& afterID) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kNextDownload));
  // The bound is strict and the id need not exist: with a and c queued, "a" and "b" both give c,
  // and "c" gives nothing. An empty id starts the walk.
  stmt.bindText(1, afterID);
  int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<Media>();
  if (rc != SQLITE_ROW) return std::unexpected(conn->lastError());
  return std::optional<Media>(queuedMediaOf(stmt.get()));
}

Result<std::vector<QueuedMedia>> DB::GetNextDownloads(const std::string& afterID, int most) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kNextDownloads));
  stmt.bindText(1, afterID);
  // SQLite takes a negative limit as no limit at all, and 0 gives an empty list, which a caller
  // cannot tell from the queue's end.
  stmt.bindInt64(2, most);
  std::vector<QueuedMedia> rows;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    sqlite3_stmt* row = stmt.get();
    QueuedMedia& queued = rows.emplace_back(QueuedMedia{.Row = queuedMediaOf(row)});
    // Tests the joined id rather than the path, so that a media with no row stays nullopt,
    // distinct from a row whose paths are empty.
    if (sqlite3_column_type(row, 7) != SQLITE_NULL) {
      queued.Recorded =
          MediaPath{.MediaID = queued.Row.ID, .Path = columnText(row, 8), .PreviousPath = columnText(row, 9)};
    }
  }
  if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  return rows;
}

Result<DownloadStats> DB::GetDownloadStats() {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kDownloadStats));
  // An aggregate without GROUP BY gives one row even for an empty table, so anything else is a
  // failure.
  if (stmt.step() != SQLITE_ROW) return std::unexpected(conn->lastError());
  return DownloadStats{.Files = sqlite3_column_int64(stmt.get(), 0), .Bytes = sqlite3_column_int64(stmt.get(), 1)};
}

Result<std::vector<std::string>> DB::GetDirectoryIDs() {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare("SELECT DISTINCT directory_id FROM media ORDER BY directory_id"));
  std::vector<std::string> ids;
  int step = SQLITE_ROW;
  while ((step = stmt.step()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    ids.emplace_back(text != nullptr ? text : "");
  }
  if (step != SQLITE_DONE) return std::unexpected(conn->lastError());
  return ids;
}

// Recorded paths are left alone: they outlive the queue. The first deletion that fails ends the
// call with its error and those before it stand; calling again completes the work, as deleting
// from an empty table succeeds.
Result<void> DB::DeleteMedia() {
  auto conn = PIXMORA_TRY(lease());
  PIXMORA_CHECK(conn->exec(kDeleteMedia));
  PIXMORA_CHECK(conn->exec(kDeleteStagedMedia));
  PIXMORA_CHECK(conn->exec(kDeleteAllPartialValidators));
  return conn->exec(kDeleteAllGoneMedia);
}

Result<void> DB::AddGoneMedia(const std::string& mediaID) { return execWithText(kAddGoneMedia, mediaID); }

Result<void> DB::DeleteGoneMedia(const std::string& mediaID) { return execWithText(kDeleteGoneMedia, mediaID); }

Result<std::vector<std::string>> DB::GetGoneMedia() {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kGoneMedia));
  std::vector<std::string> ids;
  int step = SQLITE_ROW;
  while ((step = stmt.step()) == SQLITE_ROW) ids.push_back(columnText(stmt.get(), 0));
  if (step != SQLITE_DONE) return std::unexpected(conn->lastError());
  return ids;
}

// Validator and size are replaced together, so a new validator is never paired with the size of an
// earlier one.
Result<void> DB::SetPartialValidator(const std::string& mediaID, const PartialValidator& validator) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kSetPartialValidator));
  stmt.bindText(1, mediaID);
  stmt.bindText(2, validator.Validator);
  stmt.bindInt64(3, validator.Size);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<std::optional<PartialValidator>> DB::GetPartialValidator(const std::string& mediaID) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kGetPartialValidator));
  stmt.bindText(1, mediaID);
  int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<PartialValidator>();
  if (rc != SQLITE_ROW) return std::unexpected(conn->lastError());
  return std::optional<PartialValidator>(
      PartialValidator{.Validator = columnText(stmt.get(), 0), .Size = sqlite3_column_int64(stmt.get(), 1)});
}

Result<void> DB::DeletePartialValidator(const std::string& mediaID) {
  return execWithText(kDeletePartialValidator, mediaID);
}

// ---- Tx ----

namespace {

Error endedError() { return Error("transaction has already been committed or rolled back"); }

}  // namespace

// The source is left ended: its destructor's Rollback then does nothing, where it would otherwise
// clear the rows the new owner is still staging.
Tx::Tx(Tx&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), replacesQueue_(std::exchange(other.replacesQueue_, false)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  // Without this check, a Tx moved onto itself would roll back its own listing.
  if (this != &other) {
    Rollback();
    db_ = std::exchange(other.db_, nullptr);
    replacesQueue_ = std::exchange(other.replacesQueue_, false);
  }
  return *this;
}

Tx::~Tx() { Rollback(); }

Result<void> Tx::InsertMedia(std::span<const Media> page) {
  if (db_ == nullptr) return std::unexpected(endedError());
  // An error leaves db_ set, so the same page can be given again. Within a page as across pages,
  // the later row of an id wins.
  return db_->writeTransaction([page](Connection& conn) -> Result<void> {
    for (const Media& media : page) {
      auto stmt = PIXMORA_TRY(conn.prepare(kStageMedia));
      stmt.bindText(1, media.ID);
      stmt.bindText(2, media.DirectoryID);
      stmt.bindText(3, media.Filename);
      stmt.bindInt64(4, media.Size);
      stmt.bindText(5, media.DownloadURL);
      stmt.bindText(6, media.PlaybackURL);
      stmt.bindText(7, media.MD5Sum);
      if (stmt.step() != SQLITE_DONE) return std::unexpected(conn.lastError());
    }
    return {};
  });
}

Result<void> Tx::InsertMedia(const Media& media) { return InsertMedia(std::span<const Media>(&media, 1)); }

// Counts rows, which equals distinct ids because staging replaces by id: pages of a, b and then b,
// c count 3.
Result<int64_t> Tx::CountStaged() {
  if (db_ == nullptr) return std::unexpected(endedError());
  auto conn = PIXMORA_TRY(db_->lease());
  auto stmt = PIXMORA_TRY(conn->prepare("SELECT count(*) FROM media_listing"));
  if (stmt.step() != SQLITE_ROW) return std::unexpected(conn->lastError());
  return sqlite3_column_int64(stmt.get(), 0);
}

Result<void> Tx::DeleteMedia() {
  if (db_ == nullptr) return std::unexpected(endedError());
  // Only sets a flag that Commit reads, so the queue stays readable meanwhile, and it may be
  // called before, between or after the inserts.
  replacesQueue_ = true;
  return {};
}

Result<void> Tx::Commit() {
  if (db_ == nullptr) return std::unexpected(endedError());
  // The order matters: emptying the queue after the copy would drop the new rows. Clearing the
  // staging table belongs to the same transaction, so a failure brings back both the old queue and
  // the staged rows.
  Result<void> swapped = db_->writeTransaction([replaces = replacesQueue_](Connection& conn) -> Result<void> {
    if (replaces) PIXMORA_CHECK(conn.exec(kDeleteMedia));
    PIXMORA_CHECK(conn.exec(kQueueStagedMedia));
    return conn.exec(kDeleteStagedMedia);
  });
  // A swap that failed leaves the staged rows to the next listing's start,
  // which clears them: clearing them now would most likely wait out the
  // same busy store a second time.
  db_ = nullptr;
  return swapped;
}

void Tx::Rollback() {
  // The pointer is cleared first, so a second call, or the destructor after Commit, returns at
  // once. The outcome of the clearing is dropped, as neither this method nor the destructor can
  // report it.
  DB* db = std::exchange(db_, nullptr);
  if (db == nullptr) return;
  // Left behind when the store is busy: the next listing clears them first.
  if (auto conn = db->lease(); conn) (void)(*conn)->exec(kDeleteStagedMedia);
}

}  // namespace pixmora
