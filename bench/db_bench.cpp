// The queue's two hot paths: filling it with one listing transaction, and
// walking it row by row. Compared with a bare sqlite3 loop doing the same
// inserts through one prepared statement in one transaction.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "common/settings.h"
#include "db/db.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using pixmora::DB;
using pixmora::Media;

fs::path freshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("pixmora-bench-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

Media row(int i) {
  std::string id = std::to_string(100000000 + i);
  return Media{.ID = id,
               .DirectoryID = "dir" + std::to_string(i % 97),
               .Filename = "IMG_" + id + ".jpg",
               .Size = 24 * 1024 + i,
               .DownloadURL = "https://api.pixmora.com/media/" + id + "/download",
               .PlaybackURL = "",
               .MD5Sum = "0123456789abcdef0123456789abcdef"};
}

std::unique_ptr<DB> openStore(const fs::path& dir) {
  auto db = DB::NewDB(pixmora::Settings::databaseUri(dir.string()));
  if (!db || !(*db)->CreateTables()) std::abort();
  return std::move(*db);
}

void storeInsert(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = freshDir("store-insert");
    auto db = openStore(dir);
    state.ResumeTiming();
    auto tx = db->BeginListing();
    for (int i = 0; i < rows; ++i) {
      if (!tx->InsertMedia(row(i))) std::abort();
    }
    if (!tx->Commit()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void bareSqliteInsert(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = freshDir("bare-insert");
    auto db = openStore(dir);  // same file, schema and pragmas
    db.reset();
    sqlite3* raw = nullptr;
    sqlite3_open((dir / ".pixmora.db").c_str(), &raw);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT OR REPLACE INTO media (id, directory_id, filename, size, "
                       "download_url, playback_url, md5sum) VALUES(?,?,?,?,?,?,?)",
                       -1, &stmt, nullptr);
    for (int i = 0; i < rows; ++i) {
      Media m = row(i);
      sqlite3_bind_text(stmt, 1, m.ID.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, m.DirectoryID.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, m.Filename.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 4, m.Size);
      sqlite3_bind_text(stmt, 5, m.DownloadURL.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 6, m.PlaybackURL.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 7, m.MD5Sum.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(raw);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void storeWalk(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  fs::path dir = freshDir("walk-" + std::to_string(rows));
  auto db = openStore(dir);
  auto tx = db->BeginListing();
  for (int i = 0; i < rows; ++i) (void)tx->InsertMedia(row(i));
  (void)tx->Commit();
  for (auto _ : state) {
    std::string cursor;
    int steps = 0;
    while (true) {
      auto next = db->GetNextDownload(cursor);
      if (!next) std::abort();
      if (!next->has_value()) break;
      cursor = (*next)->ID;
      ++steps;
    }
    if (steps != rows) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace

BENCHMARK(storeInsert)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(bareSqliteInsert)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(storeWalk)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(storeWalk)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pixmora::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double insert = reporter.seconds("storeInsert/100000/min_time:2.000");
  double bare = reporter.seconds("bareSqliteInsert/100000/min_time:2.000");
  double walkSmall = reporter.seconds("storeWalk/1000/min_time:1.000") / 1000;
  double walkLarge = reporter.seconds("storeWalk/100000/min_time:2.000") / 100000;
  std::printf("\n");
  bool ok = true;
  if (insert > 0 && bare > 0) {
    ok &= reporter.printRatio("insert 100,000 rows: store / bare sqlite3 loop", insert / bare, 3.0);
  }
  if (walkSmall > 0 && walkLarge > 0) {
    std::printf("walk: %.2f us per row at 1,000 rows, %.2f us at 100,000\n", walkSmall * 1e6, walkLarge * 1e6);
    ok &= reporter.printRatio("walk per row: 100,000 rows / 1,000 rows", walkLarge / walkSmall, 1.5);
  }
  benchmark::Shutdown();
  for (const char* name : {"store-insert", "bare-insert", "walk-1000", "walk-100000"}) {
    fs::remove_all(fs::temp_directory_path() / ("pixmora-bench-" + std::string(name)));
  }
  return ok ? 0 : 1;
}
