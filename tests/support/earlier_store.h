// A store as the versions before recorded paths made it: their schema,
// statement for statement, so that tests can open one with today's code.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

namespace pixmora::testing {

// The tables of a store made before the export recorded each media's path.
inline constexpr const char* kEarlierStoreSchema[] = {
    "CREATE TABLE IF NOT EXISTS kv (key TEXT NOT NULL PRIMARY KEY, value TEXT)",
    ("CREATE TABLE IF NOT EXISTS media (id TEXT NOT NULL PRIMARY KEY, directory_id TEXT NOT NULL, "
     "filename TEXT NOT NULL, size INT NOT NULL, download_url TEXT NOT NULL, "
     "playback_url TEXT NOT NULL, md5sum TEXT NOT NULL)"),
    ("CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY, started_at INT NOT NULL, "
     "ended_at INT NOT NULL, outcome TEXT NOT NULL, error TEXT NOT NULL, "
     "destination TEXT NOT NULL, root_folder TEXT NOT NULL, listed_files INT NOT NULL, "
     "listed_bytes INT NOT NULL, exported_files INT NOT NULL, exported_bytes INT NOT NULL, "
     "present_files INT NOT NULL, present_bytes INT NOT NULL, failed_files INT NOT NULL, "
     "not_found_files INT NOT NULL, verified_files INT NOT NULL, "
     "unverifiable_files INT NOT NULL, updated_at INT NOT NULL, owner TEXT NOT NULL)"),
    ("CREATE TABLE IF NOT EXISTS run_failures (run_id INTEGER NOT NULL, media_id TEXT NOT NULL, "
     "path TEXT NOT NULL, reason TEXT NOT NULL)"),
    "CREATE TABLE IF NOT EXISTS gone_media (media_id TEXT NOT NULL PRIMARY KEY)",
    "CREATE INDEX IF NOT EXISTS run_failures_by_run ON run_failures (run_id)",
    "PRAGMA journal_mode = WAL",
};

// Makes `file` a store of that schema, then runs `sql` (rows of the test's
// choosing) in it. Gives SQLite's error message, empty when all went well.
inline std::string makeEarlierStore(const std::filesystem::path& file, const std::string& sql = {}) {
  sqlite3* opened = nullptr;
  int rc = sqlite3_open(file.c_str(), &opened);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(opened, &sqlite3_close);
  if (rc != SQLITE_OK) return sqlite3_errmsg(db.get());
  for (const char* statement : kEarlierStoreSchema) {
    if (sqlite3_exec(db.get(), statement, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite3_errmsg(db.get());
  }
  if (!sql.empty() && sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db.get());
  }
  return {};
}

}  // namespace pixmora::testing
