#include "download/claimed_paths.h"

#include <functional>

namespace pixmora {
namespace {

constexpr const char* kClaimFolder = "INSERT OR IGNORE INTO claimed (hash, owner) VALUES (?, '')";
// One statement for a media's claim, new or not: the owner of the path as
// it stands afterwards.
constexpr const char* kClaimForMedia =
    "INSERT INTO claimed (hash, owner) VALUES (?, ?) ON CONFLICT(hash) DO UPDATE SET owner = owner RETURNING owner";

}  // namespace

Result<ClaimedPaths> ClaimedPaths::open() {
  // The empty name asks SQLite for a private database in a temporary file.
  ConnectionOptions options;
  auto connection = PIXMORA_TRY(Connection::open(options));
  // Nothing here outlives the run, so nothing needs a journal or a sync.
  PIXMORA_CHECK(connection->exec("PRAGMA journal_mode = OFF"));
  PIXMORA_CHECK(connection->exec("PRAGMA synchronous = OFF"));
  PIXMORA_CHECK(connection->exec("PRAGMA cache_size = -256"));
  // No other connection ever opens it: the file lock is taken once, not
  // for each claim.
  PIXMORA_CHECK(connection->exec("PRAGMA locking_mode = EXCLUSIVE"));
  PIXMORA_CHECK(connection->exec("CREATE TABLE claimed (hash INTEGER PRIMARY KEY, owner TEXT NOT NULL)"));
  return ClaimedPaths(std::move(connection));
}

Result<bool> ClaimedPaths::claim(const std::string& path, const std::string& owner) {
  const auto hash = static_cast<int64_t>(std::hash<std::string>{}(path));
  if (owner.empty()) {
    auto statement = PIXMORA_TRY(connection_->prepare(kClaimFolder));
    statement.bindInt64(1, hash);
    if (statement.step() != SQLITE_DONE) return std::unexpected(connection_->lastError());
    return sqlite3_changes(connection_->handle()) == 1;
  }
  auto statement = PIXMORA_TRY(connection_->prepare(kClaimForMedia));
  statement.bindInt64(1, hash);
  statement.bindText(2, owner);
  if (statement.step() != SQLITE_ROW) return std::unexpected(connection_->lastError());
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  return text != nullptr && owner == std::string_view(text, sqlite3_column_bytes(statement.get(), 0));
}

}  // namespace pixmora
