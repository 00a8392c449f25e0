#include "download/claimed_paths.h"

#include <functional>

namespace pixmora {
namespace {

constexpr const char* kClaim = "INSERT OR IGNORE INTO claimed (hash) VALUES (?)";

}  // namespace

Result<ClaimedPaths> ClaimedPaths::open() {
  // The empty name asks SQLite for a private database in a temporary file.
  ConnectionOptions options;
  auto connection = PIXMORA_TRY(Connection::open(options));
  // Nothing here outlives the run, so nothing needs a journal or a sync.
  PIXMORA_CHECK(connection->exec("PRAGMA journal_mode = OFF"));
  PIXMORA_CHECK(connection->exec("PRAGMA synchronous = OFF"));
  PIXMORA_CHECK(connection->exec("PRAGMA cache_size = -256"));
  PIXMORA_CHECK(connection->exec("CREATE TABLE claimed (hash INTEGER PRIMARY KEY)"));
  return ClaimedPaths(std::move(connection));
}

Result<bool> ClaimedPaths::claim(const std::string& path) {
  auto statement = PIXMORA_TRY(connection_->prepare(kClaim));
  statement.bindInt64(1, static_cast<int64_t>(std::hash<std::string>{}(path)));
  if (statement.step() != SQLITE_DONE) return std::unexpected(connection_->lastError());
  return sqlite3_changes(connection_->handle()) == 1;
}

}  // namespace pixmora
