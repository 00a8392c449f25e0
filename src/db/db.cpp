#include "db/db.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <utility>

#include "db/connection.h"

namespace pixmora {

struct DB::Options : ConnectionOptions {};

namespace {

constexpr const char* kCreateKv = "CREATE TABLE IF NOT EXISTS kv (key TEXT NOT NULL PRIMARY KEY, value TEXT)";
constexpr const char* kCreateMedia =
    "CREATE TABLE IF NOT EXISTS media (id TEXT NOT NULL PRIMARY KEY, directory_id TEXT NOT NULL, "
    "filename TEXT NOT NULL, size INT NOT NULL, download_url TEXT NOT NULL, "
    "playback_url TEXT NOT NULL, md5sum TEXT NOT NULL)";
constexpr const char* kCreateRuns =
    "CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY, started_at INT NOT NULL, "
    "ended_at INT NOT NULL, outcome TEXT NOT NULL, error TEXT NOT NULL, "
    "destination TEXT NOT NULL, root_folder TEXT NOT NULL, listed_files INT NOT NULL, "
    "listed_bytes INT NOT NULL, exported_files INT NOT NULL, exported_bytes INT NOT NULL, "
    "present_files INT NOT NULL, present_bytes INT NOT NULL, failed_files INT NOT NULL, "
    "not_found_files INT NOT NULL, verified_files INT NOT NULL, "
    "unverifiable_files INT NOT NULL, updated_at INT NOT NULL, owner TEXT NOT NULL)";
constexpr const char* kCreateRunFailures =
    "CREATE TABLE IF NOT EXISTS run_failures (run_id INTEGER NOT NULL, media_id TEXT NOT NULL, "
    "path TEXT NOT NULL, reason TEXT NOT NULL)";
constexpr const char* kCreateRunFailuresIndex =
    "CREATE INDEX IF NOT EXISTS run_failures_by_run ON run_failures (run_id)";
// The runs' filters, moves and removals came later: stores made before gain
// the columns, with defaults that read as a run of the whole account that
// moved nothing and found nothing removed, and a program made before still
// writes its runs (it names its columns).
constexpr const char* kRunsAddedColumns[][2] = {
    {"filters", "ALTER TABLE runs ADD COLUMN filters TEXT NOT NULL DEFAULT ''"},
    {"filtered_files", "ALTER TABLE runs ADD COLUMN filtered_files INT NOT NULL DEFAULT 0"},
    {"moved_files", "ALTER TABLE runs ADD COLUMN moved_files INT NOT NULL DEFAULT 0"},
    {"moved_bytes", "ALTER TABLE runs ADD COLUMN moved_bytes INT NOT NULL DEFAULT 0"},
    {"removed_files", "ALTER TABLE runs ADD COLUMN removed_files INT NOT NULL DEFAULT 0"},
    {"pruned_files", "ALTER TABLE runs ADD COLUMN pruned_files INT NOT NULL DEFAULT 0"},
    {"pruned_into", "ALTER TABLE runs ADD COLUMN pruned_into TEXT NOT NULL DEFAULT ''"},
    {"prune_held_back", "ALTER TABLE runs ADD COLUMN prune_held_back TEXT NOT NULL DEFAULT ''"},
};
constexpr const char* kRunsColumnCount = "SELECT count(*) FROM pragma_table_info('runs') WHERE name = ?";
constexpr const char* kInsertRun =
    "INSERT INTO runs (started_at, ended_at, outcome, error, destination, root_folder, "
    "listed_files, listed_bytes, exported_files, exported_bytes, present_files, present_bytes, "
    "failed_files, not_found_files, verified_files, unverifiable_files, updated_at, owner, filters, "
    "filtered_files, moved_files, moved_bytes, removed_files, pruned_files, pruned_into, prune_held_back) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kUpdateRun =
    "UPDATE runs SET started_at = ?, ended_at = ?, outcome = ?, error = ?, destination = ?, "
    "root_folder = ?, listed_files = ?, listed_bytes = ?, exported_files = ?, "
    "exported_bytes = ?, present_files = ?, present_bytes = ?, failed_files = ?, "
    "not_found_files = ?, verified_files = ?, unverifiable_files = ?, updated_at = ?, owner = ?, "
    "filters = ?, filtered_files = ?, moved_files = ?, moved_bytes = ?, removed_files = ?, pruned_files = ?, "
    "pruned_into = ?, prune_held_back = ? WHERE id = ?";
constexpr const char* kLastRun =
    "SELECT started_at, ended_at, outcome, error, destination, root_folder, listed_files, "
    "listed_bytes, exported_files, exported_bytes, present_files, present_bytes, failed_files, "
    "not_found_files, verified_files, unverifiable_files, updated_at, owner, id, filters, "
    "filtered_files, moved_files, moved_bytes, removed_files, pruned_files, pruned_into, prune_held_back "
    "FROM runs ORDER BY id DESC LIMIT 1";
// Only the last few runs are of interest; older ones go as a new one starts.
constexpr int64_t kRunsKept = 10;
constexpr const char* kPruneRuns = "DELETE FROM runs WHERE id <= ?";
constexpr const char* kPruneRunFailures = "DELETE FROM run_failures WHERE run_id <= ?";
constexpr const char* kInsertRunFailure = "INSERT INTO run_failures (run_id, media_id, path, reason) VALUES(?,?,?,?)";
constexpr const char* kRunFailures =
    "SELECT media_id, path, reason FROM run_failures WHERE run_id = ? ORDER BY rowid LIMIT ?";
// Media the service answered 404 for, while it still listed them: their
// copies on disk are kept, and checking the export names them so.
constexpr const char* kCreateGoneMedia = "CREATE TABLE IF NOT EXISTS gone_media (media_id TEXT NOT NULL PRIMARY KEY)";
constexpr const char* kAddGoneMedia = "INSERT OR IGNORE INTO gone_media (media_id) VALUES(?)";
constexpr const char* kDeleteGoneMedia = "DELETE FROM gone_media WHERE media_id = ?";
constexpr const char* kGoneMedia = "SELECT media_id FROM gone_media ORDER BY media_id";
constexpr const char* kDeleteAllGoneMedia = "DELETE FROM gone_media";
// The path each media was given below the destination. Stores made before
// paths were kept gain this table empty: the next export records the paths
// the naming rule gives, which are the ones those exports used.
constexpr const char* kCreateMediaPaths =
    "CREATE TABLE IF NOT EXISTS media_paths (media_id TEXT NOT NULL PRIMARY KEY, path TEXT NOT NULL, "
    "previous_path TEXT NOT NULL DEFAULT '')";
constexpr const char* kGetMediaPath = "SELECT path, previous_path FROM media_paths WHERE media_id = ?";
constexpr const char* kSetMediaPath =
    "INSERT INTO media_paths (media_id, path) VALUES(?,?) ON CONFLICT(media_id) DO UPDATE SET "
    "previous_path = CASE WHEN path = excluded.path THEN previous_path ELSE path END, path = excluded.path";
constexpr const char* kMediaPaths = "SELECT media_id, path, previous_path FROM media_paths ORDER BY media_id";
// Recorded paths of media that the queue (the last whole listing) no
// longer holds: one index lookup in the queue per recorded path.
// Only those below one folder: the paths of another account exported
// into the same store stay out, and out of memory.
constexpr const char* kUnlistedMediaPaths =
    "SELECT media_id, path, previous_path FROM media_paths WHERE NOT EXISTS "
    "(SELECT 1 FROM media WHERE media.id = media_paths.media_id) AND "
    "(substr(path, 1, length(?1)) = ?1 OR substr(previous_path, 1, length(?1)) = ?1) ORDER BY media_id";
constexpr const char* kPutMediaPath =
    "INSERT OR REPLACE INTO media_paths (media_id, path, previous_path) VALUES(?,?,?)";
constexpr const char* kDeleteMediaPath = "DELETE FROM media_paths WHERE media_id = ?";
// What a transfer cut short was continuing: the validator (an ETag, or else
// a Last-Modified date) of the answer its partial file holds the start of,
// and the media's size then. Kept apart from the queue, which every listing
// refills.
constexpr const char* kCreatePartialValidators =
    "CREATE TABLE IF NOT EXISTS partial_validators (media_id TEXT NOT NULL PRIMARY KEY, "
    "validator TEXT NOT NULL, size INT NOT NULL)";
constexpr const char* kSetPartialValidator =
    "INSERT OR REPLACE INTO partial_validators (media_id, validator, size) VALUES(?,?,?)";
constexpr const char* kGetPartialValidator = "SELECT validator, size FROM partial_validators WHERE media_id = ?";
constexpr const char* kDeletePartialValidator = "DELETE FROM partial_validators WHERE media_id = ?";
constexpr const char* kDeleteAllPartialValidators = "DELETE FROM partial_validators";
constexpr const char* kSetKey = "INSERT OR REPLACE INTO kv (key, value) VALUES(?,?);";
constexpr const char* kGetKey = "SELECT value FROM kv WHERE key = ?";
constexpr const char* kNextDownload =
    "SELECT id, directory_id, filename, size, download_url, playback_url, md5sum FROM media "
    "WHERE id > ? ORDER BY id ASC LIMIT 1";
constexpr const char* kNextDownloads =
    "SELECT media.id, media.directory_id, media.filename, media.size, media.download_url, media.playback_url, "
    "media.md5sum, media_paths.media_id, media_paths.path, media_paths.previous_path FROM media "
    "LEFT JOIN media_paths ON media_paths.media_id = media.id WHERE media.id > ? ORDER BY media.id ASC LIMIT ?";
constexpr const char* kQueuedPaths =
    "SELECT media.id, media.directory_id, media.filename, media.size, ifnull(media_paths.path, ''), "
    "ifnull(media_paths.previous_path, ''), media.playback_url FROM media "
    "LEFT JOIN media_paths ON media_paths.media_id = media.id ORDER BY media.id ASC";
constexpr const char* kDownloadStats = "SELECT ifnull(count(*), 0) AS files, ifnull(sum(size), 0) AS bytes FROM media";
constexpr const char* kDeleteMedia = "DELETE FROM media;";
// A listing under way: its pages, each written in a transaction of its own,
// become the queue at its end in one more. Same columns as the queue.
constexpr const char* kCreateMediaListing =
    "CREATE TABLE IF NOT EXISTS media_listing (id TEXT NOT NULL PRIMARY KEY, directory_id TEXT NOT NULL, "
    "filename TEXT NOT NULL, size INT NOT NULL, download_url TEXT NOT NULL, "
    "playback_url TEXT NOT NULL, md5sum TEXT NOT NULL)";
constexpr const char* kStageMedia =
    "INSERT OR REPLACE INTO media_listing (id, directory_id, filename, size, download_url, playback_url, "
    "md5sum) VALUES(?,?,?,?,?,?,?);";
constexpr const char* kQueueStagedMedia =
    "INSERT OR REPLACE INTO media (id, directory_id, filename, size, download_url, playback_url, md5sum) "
    "SELECT id, directory_id, filename, size, download_url, playback_url, md5sum FROM media_listing;";
constexpr const char* kDeleteStagedMedia = "DELETE FROM media_listing;";

std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(stmt, column));
}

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

// The connection of one operation: borrowed from the pool and given back
// on every way out.
class DB::Lease {
 public:
  Lease(DB* db, std::unique_ptr<Connection> connection) : db_(db), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (connection_) db_->giveBack(std::move(connection_));
  }
  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }

 private:
  DB* db_;
  std::unique_ptr<Connection> connection_;
};

Result<std::unique_ptr<DB>> DB::NewDB(const std::string& connectionString) {
  auto options = ConnectionOptions::parse(connectionString);
  if (!options) return std::unexpected(options.error());
  return std::unique_ptr<DB>(new DB(std::make_unique<Options>(Options{std::move(*options)})));
}

DB::DB(std::unique_ptr<Options> options) : options_(std::move(options)) {}

DB::~DB() = default;

Result<std::unique_ptr<Connection>> DB::borrow() {
  {
    std::lock_guard lock(poolMutex_);
    if (closed_) return std::unexpected(Error("database is closed"));
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return Connection::open(*options_);
}

void DB::giveBack(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  std::lock_guard lock(poolMutex_);
  if (!closed_ && idle_.size() < 2) idle_.push_back(std::move(connection));
  // Otherwise it closes here, beyond the two idle connections kept.
}

Result<DB::Lease> DB::lease() {
  auto connection = borrow();
  if (!connection) return std::unexpected(connection.error());
  return Result<Lease>(std::in_place, this, std::move(*connection));
}

Result<void> DB::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(poolMutex_);
    closed_ = true;
    idle.swap(idle_);
  }
  return {};
}

Result<void> DB::CreateTables() {
  auto conn = PIXMORA_TRY(lease());
  PIXMORA_CHECK(conn->exec(kCreateKv));
  PIXMORA_CHECK(conn->exec(kCreateMedia));
  // Stores made before listings were staged gain their staging table here.
  PIXMORA_CHECK(conn->exec(kCreateMediaListing));
  // Stores made before runs were kept gain their tables here.
  PIXMORA_CHECK(conn->exec(kCreateRuns));
  PIXMORA_CHECK(conn->exec(kCreateRunFailures));
  auto hasColumn = [&conn](const char* column) -> Result<bool> {
    auto count = PIXMORA_TRY(conn->prepare(kRunsColumnCount));
    count.bindText(1, column);
    if (count.step() != SQLITE_ROW) return std::unexpected(conn->lastError());
    return sqlite3_column_int64(count.get(), 0) > 0;
  };
  for (const auto& [column, addColumn] : kRunsAddedColumns) {
    if (PIXMORA_TRY(hasColumn(column))) continue;
    // Another program opening the same store may have added it meanwhile.
    if (auto added = conn->exec(addColumn); !added && !PIXMORA_TRY(hasColumn(column))) {
      return std::unexpected(added.error());
    }
  }
  PIXMORA_CHECK(conn->exec(kCreateGoneMedia));
  PIXMORA_CHECK(conn->exec(kCreateMediaPaths));
  PIXMORA_CHECK(conn->exec(kCreatePartialValidators));
  return conn->exec(kCreateRunFailuresIndex);
}

Result<void> DB::setKey(const std::string& key, const std::string& value) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kSetKey));
  stmt.bindText(1, key);
  stmt.bindText(2, value);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<std::optional<std::string>> DB::getKey(const std::string& key) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kGetKey));
  stmt.bindText(1, key);
  int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return std::unexpected(conn->lastError());
  if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) {
    return std::unexpected(Error("value of \"" + key + "\" is NULL, expected a text"));
  }
  return std::optional<std::string>(columnText(stmt.get(), 0));
}

Result<void> DB::SetCredentials(const std::optional<Credentials>& credentials) {
  return setKey(kCredentialsKey, credentials ? encodeCredentials(*credentials) : std::string());
}

Result<std::optional<Credentials>> DB::GetCredentials() {
  auto value = PIXMORA_TRY(getKey(kCredentialsKey));
  if (!value || value->empty()) return std::optional<Credentials>();
  auto credentials = PIXMORA_TRY(decodeCredentials(*value));
  return std::optional<Credentials>(std::move(credentials));
}

Result<Tx> DB::BeginListing() {
  auto conn = PIXMORA_TRY(lease());
  PIXMORA_CHECK(conn->exec(kDeleteStagedMedia));
  return Tx(this);
}

Result<void> DB::writeTransaction(const std::function<Result<void>(Connection&)>& work) {
  auto conn = PIXMORA_TRY(lease());
  PIXMORA_CHECK(conn->exec("BEGIN IMMEDIATE"));
  Result<void> done = work(*conn);
  if (done) done = conn->exec("COMMIT");
  if (sqlite3_get_autocommit(conn->handle()) == 0) (void)conn->exec("ROLLBACK");
  return done;
}

Result<std::optional<Media>> DB::GetNextDownload(const std::string& afterID) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kNextDownload));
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
  stmt.bindInt64(2, most);
  std::vector<QueuedMedia> rows;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    sqlite3_stmt* row = stmt.get();
    QueuedMedia& queued = rows.emplace_back(QueuedMedia{.Row = queuedMediaOf(row)});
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

Result<void> DB::DeleteMedia() {
  auto conn = PIXMORA_TRY(lease());
  PIXMORA_CHECK(conn->exec(kDeleteMedia));
  PIXMORA_CHECK(conn->exec(kDeleteStagedMedia));
  PIXMORA_CHECK(conn->exec(kDeleteAllPartialValidators));
  return conn->exec(kDeleteAllGoneMedia);
}

Result<void> DB::execWithText(const char* sql, const std::string& text) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(sql));
  stmt.bindText(1, text);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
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

Result<std::optional<MediaPath>> DB::GetMediaPath(const std::string& mediaID) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kGetMediaPath));
  stmt.bindText(1, mediaID);
  int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<MediaPath>();
  if (rc != SQLITE_ROW) return std::unexpected(conn->lastError());
  return std::optional<MediaPath>(
      MediaPath{.MediaID = mediaID, .Path = columnText(stmt.get(), 0), .PreviousPath = columnText(stmt.get(), 1)});
}

Result<void> DB::SetMediaPath(const std::string& mediaID, const std::string& path) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kSetMediaPath));
  stmt.bindText(1, mediaID);
  stmt.bindText(2, path);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<void> DB::GetMediaPaths(const std::function<Result<void>(const MediaPath&)>& visit) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kMediaPaths));
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    PIXMORA_CHECK(visit(MediaPath{.MediaID = columnText(stmt.get(), 0),
                                  .Path = columnText(stmt.get(), 1),
                                  .PreviousPath = columnText(stmt.get(), 2)}));
  }
  if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<void> DB::GetUnlistedMediaPaths(const std::string& below,
                                       const std::function<Result<void>(const MediaPath&)>& visit) {
  // Read whole before `visit` sees any: it may write to the store (a
  // recorded path forgotten) while no statement of this one is open.
  std::vector<MediaPath> unlisted;
  {
    auto conn = PIXMORA_TRY(lease());
    auto stmt = PIXMORA_TRY(conn->prepare(kUnlistedMediaPaths));
    stmt.bindText(1, below);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
      unlisted.push_back(MediaPath{.MediaID = columnText(stmt.get(), 0),
                                   .Path = columnText(stmt.get(), 1),
                                   .PreviousPath = columnText(stmt.get(), 2)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  }
  for (const MediaPath& recorded : unlisted) PIXMORA_CHECK(visit(recorded));
  return {};
}

Result<void> DB::PutMediaPaths(std::span<const MediaPath> paths) {
  return writeTransaction([paths](Connection& conn) -> Result<void> {
    for (const MediaPath& recorded : paths) {
      auto stmt = PIXMORA_TRY(conn.prepare(kPutMediaPath));
      stmt.bindText(1, recorded.MediaID);
      stmt.bindText(2, recorded.Path);
      stmt.bindText(3, recorded.PreviousPath);
      if (stmt.step() != SQLITE_DONE) return std::unexpected(conn.lastError());
    }
    return {};
  });
}

Result<void> DB::DeleteMediaPaths(std::span<const std::string> mediaIDs) {
  return writeTransaction([mediaIDs](Connection& conn) -> Result<void> {
    for (const std::string& id : mediaIDs) {
      auto stmt = PIXMORA_TRY(conn.prepare(kDeleteMediaPath));
      stmt.bindText(1, id);
      if (stmt.step() != SQLITE_DONE) return std::unexpected(conn.lastError());
    }
    return {};
  });
}

Result<void> DB::GetQueuedPaths(const std::function<Result<void>(const QueuedPath&)>& visit) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kQueuedPaths));
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    PIXMORA_CHECK(visit(QueuedPath{.MediaID = columnText(stmt.get(), 0),
                                   .DirectoryID = columnText(stmt.get(), 1),
                                   .Filename = columnText(stmt.get(), 2),
                                   .Size = sqlite3_column_int64(stmt.get(), 3),
                                   .Path = columnText(stmt.get(), 4),
                                   .PreviousPath = columnText(stmt.get(), 5),
                                   .PlaybackURL = columnText(stmt.get(), 6)}));
  }
  if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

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

namespace {

// Binds the fields of `run` in the column order the run statements share,
// from parameter 1 on; gives the next free parameter.
int bindRun(Statement& stmt, const RunSummary& run) {
  stmt.bindInt64(1, run.StartedAt);
  stmt.bindInt64(2, run.EndedAt);
  stmt.bindText(3, run.Outcome);
  stmt.bindText(4, run.Error);
  stmt.bindText(5, run.Destination);
  stmt.bindText(6, run.RootFolder);
  const int64_t counters[] = {run.ListedFiles,   run.ListedBytes,      run.ExportedFiles, run.ExportedBytes,
                              run.PresentFiles,  run.PresentBytes,     run.FailedFiles,   run.NotFoundFiles,
                              run.VerifiedFiles, run.UnverifiableFiles};
  int index = 7;
  for (int64_t counter : counters) stmt.bindInt64(index++, counter);
  stmt.bindInt64(index++, run.UpdatedAt);
  stmt.bindText(index++, run.Owner);
  stmt.bindText(index++, run.Filters);
  stmt.bindInt64(index++, run.FilteredFiles);
  stmt.bindInt64(index++, run.MovedFiles);
  stmt.bindInt64(index++, run.MovedBytes);
  stmt.bindInt64(index++, run.RemovedFiles);
  stmt.bindInt64(index++, run.PrunedFiles);
  stmt.bindText(index++, run.PrunedInto);
  stmt.bindText(index++, run.PruneHeldBack);
  return index;
}

}  // namespace

Result<int64_t> DB::BeginRun(const RunSummary& run) {
  auto conn = PIXMORA_TRY(lease());
  int64_t id = 0;
  {
    auto stmt = PIXMORA_TRY(conn->prepare(kInsertRun));
    bindRun(stmt, run);
    if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
    id = sqlite3_last_insert_rowid(conn->handle());
  }
  for (const char* sql : {kPruneRunFailures, kPruneRuns}) {
    auto prune = PIXMORA_TRY(conn->prepare(sql));
    prune.bindInt64(1, id - kRunsKept);
    if (prune.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  }
  return id;
}

Result<void> DB::UpdateRun(const RunSummary& run) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kUpdateRun));
  int next = bindRun(stmt, run);
  stmt.bindInt64(next, run.ID);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<void> DB::AddRunFailure(int64_t runID, const RunFailure& failure) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kInsertRunFailure));
  stmt.bindInt64(1, runID);
  stmt.bindText(2, failure.MediaID);
  stmt.bindText(3, failure.Path);
  stmt.bindText(4, failure.Reason);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<std::optional<RunSummary>> DB::GetLastRun() {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kLastRun));
  int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<RunSummary>();
  if (rc != SQLITE_ROW) return std::unexpected(conn->lastError());
  sqlite3_stmt* row = stmt.get();
  auto number = [row](int column) { return sqlite3_column_int64(row, column); };
  return std::optional<RunSummary>(RunSummary{
      .ID = number(18),
      .StartedAt = number(0),
      .EndedAt = number(1),
      .Outcome = columnText(row, 2),
      .Error = columnText(row, 3),
      .Destination = columnText(row, 4),
      .RootFolder = columnText(row, 5),
      .ListedFiles = number(6),
      .ListedBytes = number(7),
      .ExportedFiles = number(8),
      .ExportedBytes = number(9),
      .PresentFiles = number(10),
      .PresentBytes = number(11),
      .FailedFiles = number(12),
      .NotFoundFiles = number(13),
      .VerifiedFiles = number(14),
      .UnverifiableFiles = number(15),
      .UpdatedAt = number(16),
      .Owner = columnText(row, 17),
      .Filters = columnText(row, 19),
      .FilteredFiles = number(20),
      .MovedFiles = number(21),
      .MovedBytes = number(22),
      .RemovedFiles = number(23),
      .PrunedFiles = number(24),
      .PrunedInto = columnText(row, 25),
      .PruneHeldBack = columnText(row, 26),
  });
}

Result<std::vector<RunFailure>> DB::GetRunFailures(int64_t runID, int64_t limit) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kRunFailures));
  stmt.bindInt64(1, runID);
  stmt.bindInt64(2, limit);
  std::vector<RunFailure> failures;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    failures.push_back(RunFailure{
        .MediaID = columnText(stmt.get(), 0), .Path = columnText(stmt.get(), 1), .Reason = columnText(stmt.get(), 2)});
  }
  if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  return failures;
}

// ---- Tx ----

namespace {

Error endedError() { return Error("transaction has already been committed or rolled back"); }

}  // namespace

Tx::Tx(Tx&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), replacesQueue_(std::exchange(other.replacesQueue_, false)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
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

Result<void> Tx::DeleteMedia() {
  if (db_ == nullptr) return std::unexpected(endedError());
  replacesQueue_ = true;
  return {};
}

Result<void> Tx::Commit() {
  if (db_ == nullptr) return std::unexpected(endedError());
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
  DB* db = std::exchange(db_, nullptr);
  if (db == nullptr) return;
  // Left behind when the store is busy: the next listing clears them first.
  if (auto conn = db->lease(); conn) (void)(*conn)->exec(kDeleteStagedMedia);
}

}  // namespace pixmora
