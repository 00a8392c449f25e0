// DB's own part: the connection pool, opening and closing, and the schema
// with its migrations (CreateTables). Each table's operations live in a
// file of their own: queue_table.cpp, paths_table.cpp, runs_table.cpp and
// keys_table.cpp.
#include "db/db.h"

#include <utility>

#include "db/connection.h"
#include "db/lease.h"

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
    {"removals_unjudged", "ALTER TABLE runs ADD COLUMN removals_unjudged TEXT NOT NULL DEFAULT ''"},
};
constexpr const char* kRunsColumnCount = "SELECT count(*) FROM pragma_table_info('runs') WHERE name = ?";
// Media the service answered 404 for, while it still listed them: their
// copies on disk are kept, and checking the export names them so.
constexpr const char* kCreateGoneMedia = "CREATE TABLE IF NOT EXISTS gone_media (media_id TEXT NOT NULL PRIMARY KEY)";
// The path each media was given below the destination. Stores made before
// paths were kept gain this table empty: the next export records the paths
// the naming rule gives, which are the ones those exports used.
constexpr const char* kCreateMediaPaths =
    "CREATE TABLE IF NOT EXISTS media_paths (media_id TEXT NOT NULL PRIMARY KEY, path TEXT NOT NULL, "
    "previous_path TEXT NOT NULL DEFAULT '')";
// What a transfer cut short was continuing: the validator (an ETag, or else
// a Last-Modified date) of the answer its partial file holds the start of,
// and the media's size then. Kept apart from the queue, which every listing
// refills.
constexpr const char* kCreatePartialValidators =
    "CREATE TABLE IF NOT EXISTS partial_validators (media_id TEXT NOT NULL PRIMARY KEY, "
    "validator TEXT NOT NULL, size INT NOT NULL)";
// A listing under way: its pages, each written in a transaction of its own,
// become the queue at its end in one more. Same columns as the queue.
constexpr const char* kCreateMediaListing =
    "CREATE TABLE IF NOT EXISTS media_listing (id TEXT NOT NULL PRIMARY KEY, directory_id TEXT NOT NULL, "
    "filename TEXT NOT NULL, size INT NOT NULL, download_url TEXT NOT NULL, "
    "playback_url TEXT NOT NULL, md5sum TEXT NOT NULL)";

}  // namespace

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

Result<void> DB::writeTransaction(const std::function<Result<void>(Connection&)>& work) {
  auto conn = PIXMORA_TRY(lease());
  PIXMORA_CHECK(conn->exec("BEGIN IMMEDIATE"));
  Result<void> done = work(*conn);
  if (done) done = conn->exec("COMMIT");
  if (sqlite3_get_autocommit(conn->handle()) == 0) (void)conn->exec("ROLLBACK");
  return done;
}

Result<void> DB::execWithText(const char* sql, const std::string& text) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(sql));
  stmt.bindText(1, text);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

}  // namespace pixmora
