#include "db/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "common/text.h"

namespace pixmora {
namespace {

bool isKeyword(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Only the owner may read the database and its -wal and -shm companions,
// whatever the process umask: SQLite gives the companions the database
// file's mode, so the database file's mode is the one that matters.
void restrictToOwner(const std::string& path) {
  if (path.empty()) return;  // a private temporary database has no file of ours
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string file = path + suffix;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 0777) != 0600) {
      ::chmod(file.c_str(), 0600);
    }
  }
}

}  // namespace

Result<ConnectionOptions> ConnectionOptions::parse(const std::string& connectionString) {
  if (!connectionString.starts_with("file:")) {
    return std::unexpected(Error("connection string must start with \"file:\""));
  }
  ConnectionOptions options;
  options.uri = connectionString;
  std::string_view rest = std::string_view(connectionString).substr(5);
  size_t queryStart = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, queryStart);
  std::string_view query;
  if (queryStart != std::string_view::npos && rest[queryStart] == '?') {
    query = rest.substr(queryStart + 1);
    query = query.substr(0, query.find('#'));
  }
  options.path = percentDecodedLeniently(path);

  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string value = eq == std::string_view::npos ? "" : percentDecodedLeniently(pair.substr(eq + 1));
    if (key == "mode") {
      options.create = value == "rwc";
    } else if (key == "_journal_mode" || key == "_synchronous") {
      // These become PRAGMA statements: accept keywords only.
      if (!isKeyword(value)) {
        return std::unexpected(Error("invalid " + std::string(key) + ": \"" + value + "\""));
      }
      (key == "_journal_mode" ? options.journalMode : options.synchronous) = value;
    }
  }
  return options;
}

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::bindText(int index, std::string_view text) {
  // A zero-length text is still a text: pass a non-null pointer so SQLite
  // never stores NULL for it.
  // Not copied: every statement is stepped while the caller's text lives,
  // and the handle clears the bindings when it goes.
  sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void Statement::bindInt64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

int Statement::step() { return sqlite3_step(stmt_); }

Result<std::unique_ptr<Connection>> Connection::open(const ConnectionOptions& options) {
  if (options.create && !options.path.empty()) {
    int fd = ::open(options.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);  // a failure here is SQLite's to report
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(options.uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::unexpected(err);
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_busy_timeout(db, 5000);
  PIXMORA_CHECK(connection->exec("PRAGMA locking_mode = NORMAL"));
  if (!options.journalMode.empty()) {
    std::string pragma = "PRAGMA journal_mode = " + options.journalMode;
    PIXMORA_CHECK(connection->exec(pragma.c_str()));
  }
  if (!options.synchronous.empty()) {
    std::string pragma = "PRAGMA synchronous = " + options.synchronous;
    PIXMORA_CHECK(connection->exec(pragma.c_str()));
  }
  // A large account's queue is tens of megabytes, and SQLite's default
  // cache of 2 MiB per connection would let the store's memory grow with
  // it. The queue is filled by appending and walked one row at a time,
  // which gains nothing from a larger cache.
  PIXMORA_CHECK(connection->exec("PRAGMA cache_size = -512"));
  restrictToOwner(options.path);
  return connection;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Error Connection::lastError() const { return Error(sqlite3_errmsg(db_)); }

Result<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error err(message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return std::unexpected(err);
  }
  return {};
}

Result<Statement> Connection::prepare(const char* sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return Statement(found->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(lastError());
  }
  statements_.emplace(sql, stmt);
  return Statement(stmt);
}

}  // namespace pixmora
