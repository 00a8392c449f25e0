// Connection: one SQLite connection of the store's pool, and the RAII
// handles for its statements.
//
// Owned by DB's pool, lent to one operation (or one step of a Tx) at a time, so a
// Connection is only ever used by one thread at a time. It keeps the
// statements of the store's fixed queries prepared for reuse.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace pixmora {

// The settings a connection string carries, beyond what SQLite reads itself.
struct ConnectionOptions {
  std::string uri;          // handed to SQLite as it is
  std::string path;         // the database file, decoded from the URI
  bool create = false;      // mode=rwc
  std::string journalMode;  // _journal_mode, e.g. "WAL"; empty: SQLite's default
  std::string synchronous;  // _synchronous, e.g. "NORMAL"; empty: SQLite's default

  static Result<ConnectionOptions> parse(const std::string& connectionString);
};

// A statement borrowed from a connection's cache: reset and unbound when the
// handle goes, so the next user finds it clean.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }
  // The text must stay alive and unchanged until this handle goes.
  void bindText(int index, std::string_view text);
  void bindInt64(int index, int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();

 private:
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  // SQLite's message for the last failure on this connection.
  Error lastError() const;

  Result<void> exec(const char* sql);
  // A cached prepared statement for `sql`, which must outlive the connection
  // (the store's queries are string literals).
  Result<Statement> prepare(const char* sql);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace pixmora
