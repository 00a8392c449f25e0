#include "download/naming/claimed_paths.h"

#include <functional>

namespace pixmora {
namespace {

constexpr const char* kClaimFolder = "INSERT OR IGNORE INTO claimed (hash, owner) VALUES (?, '')";
// One statement for a media's claim, new or not: the owner of the path as
// it stands afterwards.
constexpr const char* kClaimForMedia =
    "INSERT INTO claimed (hash, owner) VALUES (?, ?) ON CONFLICT(hash) DO UPDATE SET owner = owner RETURNING owner";
constexpr size_t kFirstSlots = 4096;

uint64_t hashOf(const std::string& text) {
  // 0 marks a free slot, and a folder's owner.
  uint64_t hash = std::hash<std::string>{}(text);
  return hash == 0 ? 1 : hash;
}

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

ClaimedPaths::Slot& ClaimedPaths::slotFor(uint64_t path) {
  size_t mask = slots_.size() - 1;
  // The hash's high bits pick the start: std::hash of a string mixes them
  // as well as the low ones.
  for (size_t at = (path ^ (path >> 32)) & mask;; at = (at + 1) & mask) {
    if (slots_[at].path == path || slots_[at].path == 0) return slots_[at];
  }
}

void ClaimedPaths::grow() {
  std::vector<Slot> old(slots_.empty() ? kFirstSlots : slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.path != 0) slotFor(slot.path) = slot;
  }
}

Result<bool> ClaimedPaths::claim(const std::string& path, const std::string& owner) {
  const uint64_t pathHash = hashOf(path);
  const uint64_t ownerHash = owner.empty() ? 0 : hashOf(owner);
  if (!slots_.empty()) {
    Slot& slot = slotFor(pathHash);
    if (slot.path == pathHash) return ownerHash != 0 && slot.owner == ownerHash;
  }
  // Not in memory: while the table has room, no path was ever put on disk.
  if (held_ == kClaimsInMemory) return claimOnDisk(pathHash, owner);
  if ((held_ + 1) * 4 > slots_.size() * 3) grow();
  slotFor(pathHash) = Slot{.path = pathHash, .owner = ownerHash};
  ++held_;
  return true;
}

Result<bool> ClaimedPaths::claimOnDisk(uint64_t path, const std::string& owner) {
  const auto hash = static_cast<int64_t>(path);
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
