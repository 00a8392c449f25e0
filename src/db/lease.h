// DB::Lease, the connection one operation of DB borrows from its pool
// (DB::lease, in db.cpp), and columnText: what db.cpp and the files of the
// tables (*_table.cpp) share, private to src/db. A Lease is used by the
// thread that took it and must not outlive its DB.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>

#include "db/connection.h"
#include "db/db.h"

namespace pixmora {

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

// A text column of the current row, "" for NULL.
inline std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(stmt, column));
}

}  // namespace pixmora
