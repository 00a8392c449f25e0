#include "db/db.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>

#include "db/connection.h"

namespace pixmora {

struct DB::Options : ConnectionOptions {};

namespace {

constexpr const char* kCreateKv =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT NOT NULL PRIMARY KEY, value TEXT)";
constexpr const char* kCreateMedia =
    "CREATE TABLE IF NOT EXISTS media (id TEXT NOT NULL PRIMARY KEY, directory_id TEXT NOT NULL, "
    "filename TEXT NOT NULL, size INT NOT NULL, download_url TEXT NOT NULL, "
    "playback_url TEXT NOT NULL, md5sum TEXT NOT NULL)";
constexpr const char* kSetKey = "INSERT OR REPLACE INTO kv (key, value) VALUES(?,?);";
constexpr const char* kGetKey = "SELECT value FROM kv WHERE key = ?";
constexpr const char* kInsertMedia =
    "INSERT OR REPLACE INTO media (id, directory_id, filename, size, download_url, playback_url, "
    "md5sum) VALUES(?,?,?,?,?,?,?);";
constexpr const char* kNextDownload =
    "SELECT id, directory_id, filename, size, download_url, playback_url, md5sum FROM media "
    "WHERE id > ? ORDER BY id ASC LIMIT 1";
constexpr const char* kDownloadStats =
    "SELECT ifnull(count(*), 0) AS files, ifnull(sum(size), 0) AS bytes FROM media";
constexpr const char* kDeleteMedia = "DELETE FROM media;";
constexpr const char* kCredentialsKey = "credentials";

std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(stmt, column));
}

}  // namespace

// The connection of one operation: borrowed from the pool and given back
// on every way out.
class DB::Lease {
 public:
  Lease(DB* db, std::unique_ptr<Connection> connection)
      : db_(db), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (connection_) db_->giveBack(std::move(connection_));
  }
  Connection* operator->() const { return connection_.get(); }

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
    std::lock_guard lock(pool_mutex_);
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
  std::lock_guard lock(pool_mutex_);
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
    std::lock_guard lock(pool_mutex_);
    closed_ = true;
    idle.swap(idle_);
  }
  return {};
}

Result<void> DB::CreateTables() {
  auto conn = PIXMORA_TRY(lease());
  PIXMORA_CHECK(conn->exec(kCreateKv));
  return conn->exec(kCreateMedia);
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

Result<Tx> DB::InsertMedia() {
  auto connection = PIXMORA_TRY(borrow());
  if (auto begun = connection->exec("BEGIN"); !begun) {
    giveBack(std::move(connection));
    return std::unexpected(begun.error());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(connection->handle(), kInsertMedia, -1, &stmt, nullptr) != SQLITE_OK) {
    Error err = connection->lastError();
    (void)connection->exec("ROLLBACK");
    giveBack(std::move(connection));
    return std::unexpected(err);
  }
  return Tx(this, std::move(connection), stmt);
}

Result<std::optional<Media>> DB::GetNextDownload(const std::string& afterID) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kNextDownload));
  stmt.bindText(1, afterID);
  int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<Media>();
  if (rc != SQLITE_ROW) return std::unexpected(conn->lastError());
  sqlite3_stmt* row = stmt.get();
  return std::optional<Media>(Media{
      .ID = columnText(row, 0),
      .DirectoryID = columnText(row, 1),
      .Filename = columnText(row, 2),
      .Size = sqlite3_column_int64(row, 3),
      .DownloadURL = columnText(row, 4),
      .PlaybackURL = columnText(row, 5),
      .MD5Sum = columnText(row, 6),
  });
}

Result<DownloadStats> DB::GetDownloadStats() {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kDownloadStats));
  if (stmt.step() != SQLITE_ROW) return std::unexpected(conn->lastError());
  return DownloadStats{.Files = sqlite3_column_int64(stmt.get(), 0),
                       .Bytes = sqlite3_column_int64(stmt.get(), 1)};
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
  return conn->exec(kDeleteMedia);
}

// ---- Tx ----

Tx::Tx(DB* db, std::unique_ptr<Connection> connection, sqlite3_stmt* stmt)
    : db_(db), connection_(std::move(connection)), stmt_(stmt) {}

Tx::Tx(Tx&& other) noexcept
    : db_(other.db_),
      connection_(std::move(other.connection_)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    Rollback();
    db_ = other.db_;
    connection_ = std::move(other.connection_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Tx::~Tx() { Rollback(); }

Result<void> Tx::InsertMedia(const Media& media) {
  if (!connection_) return std::unexpected(Error("transaction has already been committed or rolled back"));
  Statement stmt(stmt_);  // resets the statement for the next row on every way out
  stmt.bindText(1, media.ID);
  stmt.bindText(2, media.DirectoryID);
  stmt.bindText(3, media.Filename);
  stmt.bindInt64(4, media.Size);
  stmt.bindText(5, media.DownloadURL);
  stmt.bindText(6, media.PlaybackURL);
  stmt.bindText(7, media.MD5Sum);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(connection_->lastError());
  return {};
}

Result<void> Tx::DeleteMedia() {
  if (!connection_) return std::unexpected(Error("transaction has already been committed or rolled back"));
  return connection_->exec(kDeleteMedia);
}

Result<void> Tx::Commit() {
  if (!connection_) return std::unexpected(Error("transaction has already been committed or rolled back"));
  Result<void> result;
  if (sqlite3_finalize(std::exchange(stmt_, nullptr)) != SQLITE_OK) {
    result = std::unexpected(connection_->lastError());
    (void)connection_->exec("ROLLBACK");
  } else if (auto committed = connection_->exec("COMMIT"); !committed) {
    result = std::unexpected(committed.error());
    if (sqlite3_get_autocommit(connection_->handle()) == 0) (void)connection_->exec("ROLLBACK");
  }
  end();
  return result;
}

void Tx::Rollback() {
  if (!connection_) return;
  if (stmt_ != nullptr) sqlite3_finalize(std::exchange(stmt_, nullptr));
  if (sqlite3_get_autocommit(connection_->handle()) == 0) (void)connection_->exec("ROLLBACK");
  end();
}

void Tx::end() { db_->giveBack(std::move(connection_)); }

}  // namespace pixmora
