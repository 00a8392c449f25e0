// The queue's two hot paths: filling it with one listing (pages of a
// thousand rows as the service gives them, each staged in a transaction of
// its own, then swapped in as the queue), and walking it row by row.
// Compared with a bare sqlite3 loop doing the same inserts through one
// prepared statement in one transaction.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/settings.h"
#include "db/db.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using pixmora::DB;
using pixmora::Media;

// Removing the folder first makes each store start empty, even after a run that aborted before its
// cleanup. The name is fixed, so a second call with it wipes the first one's files; the folders
// are also removed by name at the end of main.
fs::path freshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("pixmora-bench-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Rows of one listing page, the most the service gives.
constexpr size_t kPageRows = 1000;

// The same i gives the same row in each benchmark, so all of them write equal data. Ids keep nine
// digits for the row counts used here, so their text order is their numeric order. For example,
// row(100) has the ID "100000100", the directory "dir3" (100 % 97) and a size of 24576 + 100 =
// 24676.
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
    // Clearing the folder and creating the schema stay out of the measured time.
    state.PauseTiming();
    fs::path dir = freshDir("store-insert");
    auto db = openStore(dir);
    state.ResumeTiming();
    auto tx = db->BeginListing();
    if (!tx || !tx->DeleteMedia()) std::abort();
    std::vector<Media> page;
    for (int i = 0; i < rows; ++i) {
      page.push_back(row(i));
      // The second condition sends the last page when it is short: 2,500 rows would go as 1,000,
      // 1,000 and 500, while 100,000 rows make exactly 100 full pages.
      if (page.size() == kPageRows || i + 1 == rows) {
        if (!tx->InsertMedia(page)) std::abort();
        page.clear();
      }
    }
    if (!tx->Commit()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// The longest write a listing makes: the swap of its staged rows into the
// queue, the write a refreshed token may have to wait for.
void storeSwap(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::vector<Media> all;
  for (int i = 0; i < rows; ++i) all.push_back(row(i));
  fs::path dir = freshDir("store-swap");
  auto db = openStore(dir);
  // The store is kept between iterations, so from the second one on the swap replaces a queue that
  // already holds as many rows. Staging is paused out and only the commit is timed.
  for (auto _ : state) {
    state.PauseTiming();
    auto tx = db->BeginListing();
    if (!tx || !tx->DeleteMedia() || !tx->InsertMedia(all)) std::abort();
    state.ResumeTiming();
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
    // Closes the store, leaving its file and schema behind, so that the raw connection below has
    // the database to itself.
    db.reset();
    sqlite3* raw = nullptr;
    sqlite3_open((dir / ".pixmora.db").c_str(), &raw);
    // WAL mode is kept in the database file, but synchronous belongs to a connection and has to be
    // set again on this one.
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // Without an explicit transaction SQLite would commit after each insert, and the loop would
    // mostly measure commits.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT OR REPLACE INTO media (id, directory_id, filename, size, "
                       "download_url, playback_url, md5sum) VALUES(?,?,?,?,?,?,?)",
                       -1, &stmt, nullptr);
    for (int i = 0; i < rows; ++i) {
      Media m = row(i);
      // Parameters count from 1, and -1 has SQLite read up to the terminating zero.
      // SQLITE_TRANSIENT makes it take its own copy of the text.
      sqlite3_bind_text(stmt, 1, m.ID.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, m.DirectoryID.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, m.Filename.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 4, m.Size);
      sqlite3_bind_text(stmt, 5, m.DownloadURL.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 6, m.PlaybackURL.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 7, m.MD5Sum.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      // A statement that has been stepped must be reset before it can be bound again. Old bindings
      // survive a reset, but all seven are overwritten on the next pass.
      sqlite3_reset(stmt);
    }
    // The statement goes before the connection, since sqlite3_close refuses to close while one is
    // still open.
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
  // The row count in the name gives the two sizes separate folders, walk-1000 and walk-100000,
  // which main removes under those names.
  fs::path dir = freshDir("walk-" + std::to_string(rows));
  auto db = openStore(dir);
  std::vector<Media> all;
  for (int i = 0; i < rows; ++i) all.push_back(row(i));
  auto tx = db->BeginListing();
  (void)tx->InsertMedia(all);
  (void)tx->Commit();
  for (auto _ : state) {
    std::string cursor;
    int steps = 0;
    while (true) {
      // A failed call aborts, an empty result ends the walk, and a row moves the cursor to its ID,
      // from which the next call continues.
      auto next = db->GetNextDownload(cursor);
      if (!next) std::abort();
      if (!next->has_value()) break;
      cursor = (*next)->ID;
      ++steps;
    }
    // A skipped or repeated row would make the timing meaningless. A fill that failed before the
    // loop shows here too, as a count that is too low.
    if (steps != rows) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace

// The argument and the minimum time become part of the benchmark's name, by which main looks up
// its result. Changing either here needs the same change there.
BENCHMARK(storeInsert)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(bareSqliteInsert)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(storeSwap)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(storeWalk)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(storeWalk)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pixmora::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double insert = reporter.seconds("storeInsert/100000/min_time:2.000");
  double bare = reporter.seconds("bareSqliteInsert/100000/min_time:2.000");
  double swap = reporter.seconds("storeSwap/100000/min_time:2.000");
  // Divided by the rows walked to get the time per row: a walk of 1,000 rows taking 2 ms costs 2
  // us a row.
  double walkSmall = reporter.seconds("storeWalk/1000/min_time:1.000") / 1000;
  double walkLarge = reporter.seconds("storeWalk/100000/min_time:2.000") / 100000;
  std::printf("\n");
  bool ok = true;
  // A comparison is made only when both of its times are above zero, so a run filtered to some
  // benchmarks is not judged on the others.
  if (insert > 0 && bare > 0) {
    ok &= reporter.printRatio("insert 100,000 rows: store / bare sqlite3 loop", insert / bare, 3.0);
  }
  if (swap > 0 && bare > 0) {
    // The store's busy timeout is 5 s: the swap stays far below it.
    std::printf("swap of a 100,000-row listing into the queue: %.0f ms, the longest write of a listing\n", swap * 1e3);
    ok &= reporter.printRatio("swap 100,000 rows / bare sqlite3 insert of them", swap / bare, 2.0);
  }
  if (walkSmall > 0 && walkLarge > 0) {
    std::printf("walk: %.2f us per row at 1,000 rows, %.2f us at 100,000\n", walkSmall * 1e6, walkLarge * 1e6);
    // A step whose cost grew in proportion to the table would give a ratio near 100 here, so the
    // limit of 1.5 holds the walk to a nearly constant cost per row.
    ok &= reporter.printRatio("walk per row: 100,000 rows / 1,000 rows", walkLarge / walkSmall, 1.5);
  }
  benchmark::Shutdown();
  for (const char* name : {"store-insert", "store-swap", "bare-insert", "walk-1000", "walk-100000"}) {
    fs::remove_all(fs::temp_directory_path() / ("pixmora-bench-" + std::string(name)));
  }
  return ok ? 0 : 1;
}
