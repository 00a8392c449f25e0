// The recorded paths: the media_paths table, where the export put each
// media's file below the destination, read alone or beside the queue.
// DB (db.h) is its handle; the table itself is made in db.cpp.
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/db.h"
#include "db/lease.h"

namespace pixmora {
namespace {

// Keeps, for each media, the path its file was given and the one before it, and reads them back
// one by one, in id order, or joined to the queue. SetMediaPath works out the previous path from
// the row already stored, while PutMediaPaths copies both paths as given. The reads hand rows to a
// callback, either while the statement is still open or, for unlisted media, after it is closed.
// The batch writes go through writeTransaction, so an error returned from their loop undoes the
// whole batch.
constexpr const char* kGetMediaPath = "SELECT path, previous_path FROM media_paths WHERE media_id = ?";
// In the update a bare path means the stored value, and both assignments see the row as it was
// before. With "a.jpg" stored, setting "b.jpg" gives path "b.jpg" and previous "a.jpg"; setting
// "b.jpg" again changes nothing; setting "c.jpg" makes the previous path "b.jpg", and "a.jpg" is
// forgotten.
constexpr const char* kSetMediaPath =
    "INSERT INTO media_paths (media_id, path) VALUES(?,?) ON CONFLICT(media_id) DO UPDATE SET "
    "previous_path = CASE WHEN path = excluded.path THEN previous_path ELSE path END, path = excluded.path";
constexpr const char* kMediaPaths = "SELECT media_id, path, previous_path FROM media_paths ORDER BY media_id";
// Recorded paths of media that the queue (the last whole listing) no
// longer holds: one index lookup in the queue per recorded path.
// Only those below one folder: the paths of another account exported
// into the same store stay out, and out of memory.
constexpr const char* kUnlistedMediaPaths =
    "SELECT media_id, path, previous_path FROM media_paths WHERE NOT EXISTS "
    "(SELECT 1 FROM media WHERE media.id = media_paths.media_id) AND "
    "(substr(path, 1, length(?1)) = ?1 OR substr(previous_path, 1, length(?1)) = ?1) ORDER BY media_id";
constexpr const char* kPutMediaPath =
    "INSERT OR REPLACE INTO media_paths (media_id, path, previous_path) VALUES(?,?,?)";
constexpr const char* kDeleteMediaPath = "DELETE FROM media_paths WHERE media_id = ?";
// The left join keeps queued media that have no recorded path, and ifnull gives them "" for both
// paths.
constexpr const char* kQueuedPaths =
    "SELECT media.id, media.directory_id, media.filename, media.size, ifnull(media_paths.path, ''), "
    "ifnull(media_paths.previous_path, ''), media.playback_url FROM media "
    "LEFT JOIN media_paths ON media_paths.media_id = media.id ORDER BY media.id ASC";

}  // namespace

Result<std::optional<MediaPath>> DB::GetMediaPath(const std::string& mediaID) {
  auto conn = PIXMORA_TRY(lease());
  // Declared after the lease, so the statement is destroyed before its connection returns to the
  // pool.
  auto stmt = PIXMORA_TRY(conn->prepare(kGetMediaPath));
  stmt.bindText(1, mediaID);
  int rc = stmt.step();
  if (rc == SQLITE_DONE) return std::optional<MediaPath>();
  if (rc != SQLITE_ROW) return std::unexpected(conn->lastError());
  return std::optional<MediaPath>(
      MediaPath{.MediaID = mediaID, .Path = columnText(stmt.get(), 0), .PreviousPath = columnText(stmt.get(), 1)});
}

Result<void> DB::SetMediaPath(const std::string& mediaID, const std::string& path) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kSetMediaPath));
  stmt.bindText(1, mediaID);
  stmt.bindText(2, path);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<void> DB::GetMediaPaths(const std::function<Result<void>(const MediaPath&)>& visit) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kMediaPaths));
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    // The statement is open and the connection borrowed while `visit` runs, so an operation of the
    // DB called from it works on another connection.
    PIXMORA_CHECK(visit(MediaPath{.MediaID = columnText(stmt.get(), 0),
                                  .Path = columnText(stmt.get(), 1),
                                  .PreviousPath = columnText(stmt.get(), 2)}));
  }
  // The loop also ends on an error, possibly after some rows were visited: those rows are the
  // whole table only when the result is a success.
  if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<void> DB::GetUnlistedMediaPaths(const std::string& below,
                                       const std::function<Result<void>(const MediaPath&)>& visit) {
  // Read whole before `visit` sees any: it may write to the store (a
  // recorded path forgotten) while no statement of this one is open.
  std::vector<MediaPath> unlisted;
  {
    auto conn = PIXMORA_TRY(lease());
    auto stmt = PIXMORA_TRY(conn->prepare(kUnlistedMediaPaths));
    // The one binding serves all four uses of ?1. The prefix is compared as plain text, so "%" and
    // "_" in a folder name stand for themselves. It needs its closing separator: "Trip/" leaves
    // out "Trip 2/a.jpg", which "Trip" would let in.
    stmt.bindText(1, below);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
      unlisted.push_back(MediaPath{.MediaID = columnText(stmt.get(), 0),
                                   .Path = columnText(stmt.get(), 1),
                                   .PreviousPath = columnText(stmt.get(), 2)});
    }
    if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  }
  // The list was fixed by the read above: a row deleted by an earlier visit is still handed out.
  // An error stops the walk, and no transaction here undoes what earlier visits wrote.
  for (const MediaPath& recorded : unlisted) PIXMORA_CHECK(visit(recorded));
  return {};
}

Result<void> DB::PutMediaPaths(std::span<const MediaPath> paths) {
  return writeTransaction([paths](Connection& conn) -> Result<void> {
    // An id given twice ends with the paths of its last entry, since each insert replaces the row
    // before it.
    for (const MediaPath& recorded : paths) {
      auto stmt = PIXMORA_TRY(conn.prepare(kPutMediaPath));
      stmt.bindText(1, recorded.MediaID);
      stmt.bindText(2, recorded.Path);
      stmt.bindText(3, recorded.PreviousPath);
      if (stmt.step() != SQLITE_DONE) return std::unexpected(conn.lastError());
    }
    return {};
  });
}

Result<void> DB::DeleteMediaPaths(std::span<const std::string> mediaIDs) {
  return writeTransaction([mediaIDs](Connection& conn) -> Result<void> {
    for (const std::string& id : mediaIDs) {
      auto stmt = PIXMORA_TRY(conn.prepare(kDeleteMediaPath));
      stmt.bindText(1, id);
      // Deleting an id that has no row also ends in SQLITE_DONE, so forgetting a media twice is no
      // error.
      if (stmt.step() != SQLITE_DONE) return std::unexpected(conn.lastError());
    }
    return {};
  });
}

Result<void> DB::GetQueuedPaths(const std::function<Result<void>(const QueuedPath&)>& visit) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kQueuedPaths));
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    PIXMORA_CHECK(visit(QueuedPath{.MediaID = columnText(stmt.get(), 0),
                                   .DirectoryID = columnText(stmt.get(), 1),
                                   .Filename = columnText(stmt.get(), 2),
                                   .Size = sqlite3_column_int64(stmt.get(), 3),
                                   .Path = columnText(stmt.get(), 4),
                                   .PreviousPath = columnText(stmt.get(), 5),
                                   .PlaybackURL = columnText(stmt.get(), 6)}));
  }
  if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

}  // namespace pixmora
