#include "download/claimed_paths.h"

#include <functional>

namespace pixmora {
namespace {

constexpr const char* kClaim = "INSERT OR IGNORE INTO claimed (hash, owner) VALUES (?, ?)";
constexpr const char* kOwner = "SELECT owner FROM claimed WHERE hash = ?";

}  // namespace

Result<ClaimedPaths> ClaimedPaths::open() {
  // The empty name asks SQLite for a private database in a temporary file.
  ConnectionOptions options;
  auto connection = PIXMORA_TRY(Connection::open(options));
  // Nothing here outlives the run, so nothing needs a journal or a sync.
  PIXMORA_CHECK(connection->exec("PRAGMA journal_mode = OFF"));
  PIXMORA_CHECK(connection->exec("PRAGMA synchronous = OFF"));
  PIXMORA_CHECK(connection->exec("PRAGMA cache_size = -256"));
  PIXMORA_CHECK(connection->exec("CREATE TABLE claimed (hash INTEGER PRIMARY KEY, owner TEXT NOT NULL)"));
  return ClaimedPaths(std::move(connection));
}

Result<bool> ClaimedPaths::claim(const std::string& path, const std::string& owner) {
  const auto hash = static_cast<int64_t>(std::hash<std::string>{}(path));
  {
    auto statement = PIXMORA_TRY(connection_->prepare(kClaim));
    statement.bindInt64(1, hash);
    statement.bindText(2, owner);
    if (statement.step() != SQLITE_DONE) return std::unexpected(connection_->lastError());
    if (sqlite3_changes(connection_->handle()) == 1) return true;
  }
  if (owner.empty()) return false;
  auto statement = PIXMORA_TRY(connection_->prepare(kOwner));
  statement.bindInt64(1, hash);
  int rc = statement.step();
  if (rc != SQLITE_ROW) return std::unexpected(connection_->lastError());
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  return text != nullptr && owner == std::string_view(text, sqlite3_column_bytes(statement.get(), 0));
}

}  // namespace pixmora
