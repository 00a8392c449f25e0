// Key/value: the kv table, and the credentials stored in it under
// DB::kCredentialsKey (in the JSON form of credentials_json.cpp).
// DB (db.h) is its handle; the table itself is made in db.cpp.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>

#include "db/connection.h"
#include "db/db.h"
#include "db/lease.h"

namespace pixmora {
namespace {

// Credentials travel through the kv table as one text: SetCredentials encodes them and hands the
// text to setKey, and GetCredentials takes it back from getKey and decodes it. Clearing them
// writes an empty text rather than deleting the row, so a reader has to treat a missing row and an
// empty value alike. Each setKey or getKey borrows a connection of its own.
constexpr const char* kSetKey = "INSERT OR REPLACE INTO kv (key, value) VALUES(?,?);";
constexpr const char* kGetKey = "SELECT value FROM kv WHERE key = ?";

}  // namespace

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
  // columnText would turn NULL into "", which GetCredentials reads as no credentials, so NULL is
  // reported as an error instead.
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
  // Both the row never written and the one cleared by SetCredentials(nullopt) end here, before the
  // decoder sees an empty text.
  if (!value || value->empty()) return std::optional<Credentials>();
  auto credentials = PIXMORA_TRY(decodeCredentials(*value));
  return std::optional<Credentials>(std::move(credentials));
}

}  // namespace pixmora
