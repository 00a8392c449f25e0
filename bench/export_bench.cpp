// export_bench: the export engine against command-line tools fetching the
// same files from the same stand-in service in the same run.
//
//   large files   8 x 64 MiB: the export vs curl | tee | md5sum, file by file,
//                 and the export as it runs (each file flushed) vs dd
//                 conv=fsync writing the same bytes to the same disk, and
//                 with the count it finds vs a fixed 8 (taking turns, the
//                 median of the rounds' ratios)
//   small files   4,000 x 24 KiB in 40 folders: the export vs one curl
//                 process fetching them all over one kept-alive connection,
//                 the export as it runs vs the same without flushing, and
//                 with the count it finds vs a fixed 8 (as for large files)
//   listing       100,000 media in pages of 1,000: the export's listing vs
//                 one curl process fetching the same pages
//   memory        peak RSS of a 100,000-media export vs a 1,000-media one,
//                 and of 8 x 64 MiB with 32 transfers, each in a process of
//                 its own, against 30 MiB
//   faults        4,000 x 24 KiB with 5% of the downloads answered 503 and
//                 1% cut short, retried with waits scaled down, vs the same
//                 export without faults, one transfer at a time (and, for
//                 the record, with the default number at once)
//   latency       1,000 x 24 KiB in 10 folders, 40 ms before every answer:
//                 the export finding its count, and with 8, 16 and 32 at
//                 once, vs rclone over HTTP with 4 and 16, through a relay
//                 adding the same delay
//   latency150    the same with 150 ms: the count found vs the best fixed one
//   limited       4,000 x 24 KiB from a service refusing more than 10
//                 requests at once: the 429s met finding the count vs with 8
//   bwlimit       28 x 4 MiB with --bwlimit 4M: the rate in each of five
//                 5 s windows vs 4 MiB/s, and the peak memory vs the same
//                 export without a limit, run first
//   noop          an account already exported, run again with nothing new:
//                 20,000 media in 200 folders with 40 ms before every answer,
//                 the whole run vs its listing alone (at most 1 s more), and
//                 100,000 media on loopback (under 3 s)
//
// Every figure is the best of a few rounds; ratios print with their targets.
// Exit status 1 when a target is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/services.h"
#include "common/logger.h"
#include "common/settings.h"
#include "db/db.h"
#include "devserver/devserver.h"
#include "local_servers.h"
#include "ratio_decimals.h"

namespace {

namespace fs = std::filesystem;
using namespace pixmora;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "export_bench: " << message << "\n";
  std::exit(2);
}

fs::path scratch() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pixmora-export-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

int spawnAndWait(const std::vector<std::string>& args) {
  try {
    return bench::spawnAndWait(args);
  } catch (const std::exception& e) {
    die(e.what());
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The engine, wired as the program wires it, signed in with `tokens`.
struct Engine {
  Engine(devserver::Server& server, const fs::path& home)
      : Engine(server.baseUrl(), server.clientSecret(), credentialsFrom(server), home) {}

  static Credentials credentialsFrom(devserver::Server& server) {
    auto tokens = server.issueTokens();
    return Credentials{tokens.accessToken, tokens.refreshToken, server.userId(), server.email(), true};
  }

  Engine(const std::string& url, const std::string& secret, const Credentials& credentials, const fs::path& home,
         int retryWaitMs = 1000)
      : logger((home / ".pixmora.log").string()) {
    settings.retryWaitMs = retryWaitMs;
    settings.authUrl = url;
    settings.apiUrl = url;
    settings.clientSecret = secret;
    settings.home = home.string();  // the store's lock file goes there
    fs::create_directories(home);
    db = std::move(*DB::NewDB(Settings::databaseUri(home.string())));
    if (!db->CreateTables()) die("store");
    (void)db->SetCredentials(credentials);
    services = std::make_unique<Services>(*db, settings, Context::background(), logger);
    manager = &services->downloadManager;
    api = &services->api;
  }

  // Runs one export; with `listingOnly`, stops at the first "downloading" record.
  double run(const fs::path& destination, bool listingOnly = false, ExportOptions options = {}) {
    manager->Stop();
    fs::create_directories(destination);  // the export never makes its destination
    auto start = Clock::now();
    auto stream = manager->Start(destination.string(), options);
    std::optional<RunStage> last;
    while (auto record = stream->take()) {
      last = record->Stage;
      if (listingOnly && last == RunStage::Downloading) {
        double elapsed = seconds(Clock::now() - start);
        manager->Stop();
        while (stream->take()) {
        }
        return elapsed;
      }
      if (last == RunStage::Failed) die("export failed: " + record->Error);
      if (last == RunStage::Finished && !record->Error.empty()) die("export finished with: " + record->Error);
    }
    if (last != RunStage::Finished) die("export ended with " + std::string(last ? stageName(*last) : "no record"));
    return seconds(Clock::now() - start);
  }

  Settings settings;
  Logger logger;
  std::unique_ptr<DB> db;
  std::unique_ptr<Services> services;
  DownloadManager* manager = nullptr;
  API* api = nullptr;
};

devserver::Options account(std::uint64_t count, std::uint64_t size, std::uint64_t dirs, std::uint64_t pageSize) {
  devserver::Options options;
  options.account.generate.sizes = {{count, size, size}};
  options.account.generate.dirs = dirs;
  options.account.generate.depth = dirs == 0 ? 0 : 1;
  options.account.generate.hardNames = false;
  options.account.generate.hardIds = false;
  options.account.generate.videoFraction = 0;
  options.pageSize = pageSize;
  return options;
}

std::string bearer(devserver::Server& server) { return "Authorization: Bearer " + server.issueTokens().accessToken; }

template <typename F>
double best(int rounds, F&& once) {
  double fastest = 1e300;
  for (int i = 0; i < rounds; ++i) fastest = std::min(fastest, once());
  return fastest;
}

// Of two runs that take turns, round after round: the median of each
// round's ratio. A machine that stalls for a moment slows one run of one
// round, and would decide the best of either alone.
double medianRatio(std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  size_t n = ratios.size();
  return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

// Two runs that differ by a few percent at most are told apart only over
// more rounds than the machine's noise: at least seven pairs.
int pairedRounds(int rounds) { return std::max(rounds, 7); }

bool report(const char* label, double ratio, double limit, bool atLeast) {
  bool met = atLeast ? ratio >= limit : ratio <= limit;
  std::printf("%-62s %6.*fx (target %s %.2fx) %s\n", label, bench::ratioDecimals(ratio, limit), ratio,
              atLeast ? ">=" : "<=", limit, met ? "met" : "MISSED");
  return met;
}

// Puts what the last round left on disk, and what it removed away, before
// the next one is timed: a file system mounted with `discard` hands the
// freed blocks back to the disk at its next commit, which would fall to
// the first flush of whatever runs next.
void settleDisk() { ::sync(); }

// An export not timed: the first of an engine meets a cold process (its
// store, its threads, the pages of its code), which would weigh on
// whichever run came first.
void warmUp(Engine& engine, const fs::path& out) {
  fs::remove_all(out);
  engine.run(out);
  fs::remove_all(out);
  settleDisk();
}

// The export finding its count against a fixed 8, taking turns round after
// round, each first in every other round: the best time of each, and each
// round's ratio for medianRatio.
struct FoundAgainstFixed8 {
  double found = 1e300;
  double fixed8 = 1e300;
  std::vector<double> fixedOverFound;

  // Round `i`; with `settle`, the disk settles before each timed run.
  void round(Engine& engine, const fs::path& out, int i, bool settle) {
    double took[2] = {0, 0};  // found, fixed 8
    for (int turn = 0; turn < 2; ++turn) {
      int which = (turn + i) % 2;
      fs::remove_all(out);
      if (settle) settleDisk();
      took[which] = engine.run(out, false, ExportOptions{.transfers = which == 0 ? std::nullopt : std::optional(8)});
    }
    found = std::min(found, took[0]);
    fixed8 = std::min(fixed8, took[1]);
    fixedOverFound.push_back(took[1] / took[0]);
  }
};

bool largeFiles(int rounds) {
  devserver::Server server(account(8, 64 << 20, 0, 100));
  if (!server.start()) die("server");
  const auto& media = server.account().media();
  std::string auth = bearer(server);
  std::string script = "set -e; cd \"$0\"; ";
  for (size_t i = 0; i < media.size(); ++i) {
    script += "curl -sf -H '" + auth + "' '" + server.downloadUrl(media[i]) + "' | tee f" + std::to_string(i) +
              " | md5sum > /dev/null; ";
  }
  fs::path curlDir = scratch() / "large-curl";
  double curl = best(rounds, [&] {
    fs::remove_all(curlDir);
    fs::create_directories(curlDir);
    auto start = Clock::now();
    if (spawnAndWait({"sh", "-c", script, curlDir.string()}) != 0) die("curl failed");
    return seconds(Clock::now() - start);
  });
  // What the disk itself takes to write the same bytes for good: dd copying
  // curl's files (from the page cache) into new ones, each flushed.
  fs::path ddDir = scratch() / "large-dd";
  std::string ddScript =
      "set -e; for f in \"$0\"/f*; do dd if=\"$f\" of=\"$1/${f##*/}\" bs=1M conv=fsync status=none; done";
  double dd = best(rounds, [&] {
    fs::remove_all(ddDir);
    fs::create_directories(ddDir);
    settleDisk();
    auto start = Clock::now();
    if (spawnAndWait({"sh", "-c", ddScript, curlDir.string(), ddDir.string()}) != 0) die("dd failed");
    return seconds(Clock::now() - start);
  });
  fs::remove_all(ddDir);
  fs::remove_all(curlDir);

  Engine engine(server, scratch() / "large-home");
  fs::path out = scratch() / "large-out";
  // The count found against a fixed 8, taking turns, and each first in
  // every other round.
  FoundAgainstFixed8 counts;
  warmUp(engine, out);
  for (int i = 0; i < pairedRounds(rounds); ++i) counts.round(engine, out, i, true);
  double exported = counts.found, fixed8 = counts.fixed8;
  // curl and md5sum flush nothing: they are measured against the export
  // that does not either.
  double unflushed = best(rounds, [&] {
    fs::remove_all(out);
    settleDisk();
    return engine.run(out, false, ExportOptions{.durable = false});
  });
  // md5sum reading the same bytes from the page cache: what hashing alone costs.
  std::vector<std::string> md5sum = {"sh", "-c", "find \"$0\" -type f -exec md5sum {} + > /dev/null", out.string()};
  spawnAndWait(md5sum);  // into the page cache
  double hashed = best(rounds, [&] {
    auto start = Clock::now();
    if (spawnAndWait(md5sum) != 0) die("md5sum failed");
    return seconds(Clock::now() - start);
  });
  fs::remove_all(out);
  double bytes = 8.0 * (64 << 20);
  std::printf(
      "large files: export %.0f MB/s (%.0f MB/s without flushing), dd conv=fsync %.0f MB/s, curl|tee|md5sum %.0f "
      "MB/s, md5sum from the page cache %.0f MB/s\n",
      bytes / exported / 1e6, bytes / unflushed / 1e6, bytes / dd / 1e6, bytes / curl / 1e6, bytes / hashed / 1e6);
  std::printf("large files: export with 8 transfers fixed %.0f MB/s\n", bytes / fixed8 / 1e6);
  bool ok = report("large files: export throughput / dd conv=fsync", dd / exported, 0.9, true);
  ok = report("large files: export throughput, count found / fixed 8 (median of rounds)",
              medianRatio(counts.fixedOverFound), 1.0, true) &&
       ok;
  ok = report("large files: export without flushing / curl piped through md5sum", curl / unflushed, 0.9, true) && ok;
  return report("large files: export without flushing / md5sum from the page cache", hashed / unflushed, 0.75, true) &&
         ok;
}

bool smallFiles(int rounds) {
  devserver::Server server(account(4000, 24 << 10, 40, 1000));
  if (!server.start()) die("server");
  const auto& media = server.account().media();
  fs::path config = scratch() / "small.curlrc";
  fs::path curlDir = scratch() / "small-curl";
  {
    std::ofstream out(config);
    out << "silent\nfail\ncreate-dirs\nheader = \"" << bearer(server) << "\"\n";
    for (size_t i = 0; i < media.size(); ++i) {
      out << "url = \"" << server.downloadUrl(media[i]) << "\"\noutput = \"" << curlDir.string() << "/"
          << media[i].directoryId << "/f" << i << "\"\n";
    }
  }
  double curl = best(rounds, [&] {
    fs::remove_all(curlDir);
    auto start = Clock::now();
    if (spawnAndWait({"curl", "--config", config.string()}) != 0) die("curl failed");
    return seconds(Clock::now() - start);
  });
  fs::remove_all(curlDir);

  Engine engine(server, scratch() / "small-home");
  fs::path out = scratch() / "small-out";
  // Taking turns, so that a machine that slows down meanwhile weighs on
  // all; the bytes the run without flushing leaves unwritten are put on
  // disk before the next round, so that no run pays for another's.
  double unflushed = 1e300;
  FoundAgainstFixed8 counts;
  warmUp(engine, out);
  for (int i = 0; i < pairedRounds(rounds); ++i) {
    // Which of the two goes first changes each round: the first after
    // the unflushed bytes went to disk meets a disk still settling.
    counts.round(engine, out, i, false);
    fs::remove_all(out);
    unflushed = std::min(unflushed, engine.run(out, false, ExportOptions{.durable = false}));
    settleDisk();
  }
  double exported = counts.found, fixed8 = counts.fixed8;
  fs::remove_all(out);
  std::printf("small files: export %.0f files/s (%.0f files/s without flushing), one curl process %.0f files/s\n",
              4000 / exported, 4000 / unflushed, 4000 / curl);
  std::printf("small files: export with 8 transfers fixed %.0f files/s\n", 4000 / fixed8);
  bool ok =
      report("small files: export files per second / the same without flushing", unflushed / exported, 0.75, true);
  ok = report("small files: export files per second, count found / fixed 8 (median of rounds)",
              medianRatio(counts.fixedOverFound), 1.0, true) &&
       ok;
  // curl flushes nothing: it is measured against the export that does not either.
  return report("small files: export without flushing / one curl process", curl / unflushed, 1.0, true) && ok;
}

bool listing(int rounds) {
  devserver::Server server(account(100000, 10, 10, 1000));
  if (!server.start()) die("server");
  Engine engine(server, scratch() / "listing-home");
  // The pages' addresses, as the listing walks them.
  std::vector<std::string> pages;
  std::string marker;
  Context ctx = Context::background();
  while (true) {
    pages.push_back(server.apiUrl() + "/media;user=" + server.userId() +
                    (marker.empty() ? "" : "?after_marker=" + marker));
    auto page = engine.api->GetMedia(ctx, marker);
    if (!page) die("listing: " + page.error().message());
    if (page->media.empty()) break;
    marker = page->nextMarker;
  }
  fs::path config = scratch() / "listing.curlrc";
  {
    std::ofstream out(config);
    out << "silent\nfail\noutput = \"/dev/null\"\nheader = \"" << bearer(server) << "\"\n";
    for (const auto& page : pages) out << "url = \"" << page << "\"\noutput = \"/dev/null\"\n";
  }
  double curl = best(rounds, [&] {
    auto start = Clock::now();
    if (spawnAndWait({"curl", "--config", config.string()}) != 0) die("curl failed");
    return seconds(Clock::now() - start);
  });
  double listed = best(rounds, [&] { return engine.run(scratch() / "listing-out", true); });
  std::printf("listing 100,000 media: export %.2f s, curl %.2f s (%zu pages)\n", listed, curl, pages.size());
  return report("listing: export time / curl fetching the same pages", listed / curl, 1.5, false);
}

bool faults(int rounds) {
  devserver::Server server(account(4000, 24 << 10, 40, 1000));
  if (!server.start()) die("server");
  // No wait between attempts: what is measured is the cost of retrying (the
  // answer, the new request, a new connection, the resumed range), not the
  // wait a real service would be given, which is set, not spent.
  Engine engine(server.baseUrl(), server.clientSecret(), Engine::credentialsFrom(server), scratch() / "faults-home", 0);
  fs::path out = scratch() / "faults-out";
  auto timed = [&](bool withFaults, int transfers) {
    return best(rounds, [&] {
      devserver::Faults f;
      if (withFaults) {
        f.endpoints = {
            {.endpoint = devserver::Endpoint::Download, .status = 503, .fraction = 0.05, .seed = 11},
            {.endpoint = devserver::Endpoint::Download,
             .action = devserver::FaultAction::Cut,
             .fraction = 0.01,
             .seed = 12,
             .bytes = 12 << 10},
        };
      }
      server.setFaults(f);
      fs::remove_all(out);
      return engine.run(out, false, ExportOptions{.transfers = transfers});
    });
  };
  // The cost of retrying, one transfer at a time.
  double clean = timed(false, 1);
  double faulty = timed(true, 1);
  // With several at once, every 503 also halves the transfers kept going
  // (a service that answers 503 is taken to be overwhelmed): slower on
  // purpose, so told without a target.
  double cleanMany = timed(false, ExportOptions::kDefaultTransfers);
  double faultyMany = timed(true, ExportOptions::kDefaultTransfers);
  fs::remove_all(out);
  std::printf("small files with faults, one transfer at a time: %.0f files/s, without %.0f files/s\n", 4000 / faulty,
              4000 / clean);
  std::printf("small files with faults, %d at once: %.0f files/s, without %.0f files/s (%.2fx the time)\n",
              ExportOptions::kDefaultTransfers, 4000 / faultyMany, 4000 / cleanMany, faultyMany / cleanMany);
  return report("faults: time with 5% 503s and 1% cuts / without", faulty / clean, 1.3, false);
}

// 1,000 x 24 KiB in 10 folders with `delay` before every answer: the export
// finding its own count, and with fixed counts, against rclone copying the
// same tree over its HTTP remote from nginx behind a relay that holds every
// request back as long, with 4 transfers (its default) and with 16.
bool latency(std::chrono::milliseconds delay, bool withRclone) {
  constexpr int kFiles = 1000;
  devserver::Server server(account(kFiles, 24 << 10, 10, 1000));
  if (!server.start()) die("server");
  Engine engine(server, scratch() / "latency-home");
  fs::path tree = scratch() / "latency-tree";
  fs::remove_all(tree);
  engine.run(tree);  // the tree rclone is given, fetched at full speed
  devserver::Faults faults;
  faults.latency = delay;
  server.setFaults(faults);
  fs::path out = scratch() / "latency-out";
  auto filesPerSecond = [&](std::optional<int> transfers) {
    fs::remove_all(out);
    double took = engine.run(out, false, ExportOptions{.transfers = transfers});
    fs::remove_all(out);
    return kFiles / took;
  };
  double found = filesPerSecond(std::nullopt);
  std::map<int, double> fixed;
  for (int transfers : {8, 16, 32}) fixed[transfers] = filesPerSecond(transfers);
  double bestFixed = std::max({fixed[8], fixed[16], fixed[32]});
  std::printf("%lld ms a request: export %.0f files/s finding its count; fixed 8: %.0f, 16: %.0f, 32: %.0f files/s\n",
              static_cast<long long>(delay.count()), found, fixed[8], fixed[16], fixed[32]);
  if (!withRclone) {
    return report("latency 150 ms: export files/s, count found / best fixed count", found / bestFixed, 0.9, true);
  }

  double rclone4 = 0, rclone16 = 0;
  try {
    bench::Nginx nginx(scratch() / "latency-nginx", tree / ("Pixmora Download " + server.email()), true);
    bench::LatencyRelay relay(nginx.port(), delay);
    std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/";
    auto rclone = [&](int transfers) {
      fs::remove_all(out);
      auto start = Clock::now();
      int status = spawnAndWait({"rclone", "copy", "--config", (scratch() / "rclone.conf").string(), "-q", "--http-url",
                                 url, "--transfers", std::to_string(transfers), ":http:", out.string()});
      double took = seconds(Clock::now() - start);
      // Thrown, not died: nginx and the relay stop on the way out.
      if (status != 0) throw std::runtime_error("rclone failed");
      size_t files = 0;
      for (const auto& entry : fs::recursive_directory_iterator(out)) files += entry.is_regular_file();
      if (files != kFiles) throw std::runtime_error("rclone copied " + std::to_string(files) + " files");
      fs::remove_all(out);
      return kFiles / took;
    };
    rclone4 = rclone(4);
    rclone16 = rclone(16);
  } catch (const std::exception& e) {
    die(e.what());
  }
  std::printf("%lld ms a request: rclone %.0f files/s (4), %.0f files/s (16)\n", static_cast<long long>(delay.count()),
              rclone4, rclone16);
  bool ok = report("latency 40 ms: export files/s, count found / rclone --transfers 16", found / rclone16, 1.5, true);
  return report("latency 40 ms: export files/s, --transfers 16 / rclone --transfers 16", fixed[16] / rclone16, 1.0,
                true) &&
         ok;
}

// A service that refuses requests above 10 at once, on loopback: the
// export finding its count may meet a few 429s on its way up, and must
// meet no more than a fixed 8 does.
bool limitedService() {
  constexpr int kFiles = 4000;
  devserver::Server server(account(kFiles, 24 << 10, 40, 1000));
  if (!server.start()) die("server");
  Engine engine(server, scratch() / "limited-home");
  devserver::Faults faults;
  faults.mostAtOnce = 10;
  fs::path out = scratch() / "limited-out";
  auto refused = [&](std::optional<int> transfers) {
    server.setFaults(faults);
    server.clearLog();
    fs::remove_all(out);
    engine.run(out, false, ExportOptions{.transfers = transfers});
    fs::remove_all(out);
    auto log = server.requestLog();
    return std::count_if(log.begin(), log.end(), [](const devserver::LoggedRequest& r) { return r.status == 429; });
  };
  auto found = refused(std::nullopt);
  auto fixed = refused(8);
  std::printf("a service limiting requests to 10 at once: %ld answers 429 finding the count, %ld with a fixed 8\n",
              static_cast<long>(found), static_cast<long>(fixed));
  return report("limited service: 429s finding the count - with a fixed 8", static_cast<double>(found - fixed), 0,
                false);
}

// A figure of this process's memory from /proc/self/status, in MiB:
// "VmRSS:" resident now, "VmHWM:" the peak so far.
double memoryMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return static_cast<double>(std::stoll(line.substr(field.size()))) / 1024;
  }
  return 0;
}

// --bwlimit 4M: 8 transfers at once share 4 MiB a second. The bytes the
// run has received, from its own records, are summed per 5 s window from
// the first byte on: each full window's rate must be within 5% of the
// limit. The same export without a limit, run first in the same process,
// shows that the link is faster than the limit (so the limit is what holds
// it back) and gives the peak memory the limited export must stay within:
// waiting transfers hold no more than their one block each.
bool bandwidthLimit() {
  constexpr int64_t kLimit = 4 * 1024 * 1024;
  constexpr int kWindows = 5;
  constexpr auto kWindow = std::chrono::seconds(5);
  // Enough for the windows and a few seconds more.
  devserver::Server server(account(28, 4 << 20, 4, 100));
  if (!server.start()) die("server");
  fs::path home = scratch() / "bwlimit-home";
  Engine engine(server, home);

  fs::path unlimitedDir = scratch() / "bwlimit-unlimited";
  double unlimitedSeconds = engine.run(unlimitedDir, false, ExportOptions{.durable = false});
  double unlimitedRate = static_cast<double>(server.account().totalBytes()) / unlimitedSeconds;
  fs::remove_all(unlimitedDir);
  double unlimitedPeak = memoryMiB("VmHWM:");

  fs::path limitedDir = scratch() / "bwlimit-limited";
  fs::create_directories(limitedDir);
  engine.manager->Stop();
  (void)engine.db->DeleteMedia();  // the queue starts again: every file is fetched anew
  auto stream = engine.manager->Start(limitedDir.string(), ExportOptions{.bytesPerSecond = kLimit, .durable = false});
  std::optional<Clock::time_point> first;
  std::vector<int64_t> windowBytes(kWindows, 0);
  std::vector<double> windowResident(kWindows, 0), windowPeak(kWindows, 0);
  int64_t atWindowStart = 0, lastBytes = 0;
  int window = 0;
  while (auto record = stream->take()) {
    if (record->Stage == RunStage::Failed) die("export failed: " + record->Error);
    if (record->Stage != RunStage::Downloading && record->Stage != RunStage::Finished) continue;
    auto now = Clock::now();
    if (!first) {
      if (record->DownloadedBytes == 0) continue;
      first = now;
      atWindowStart = record->DownloadedBytes;
    }
    // A record past a window's end closes it with the bytes counted by then.
    while (window < kWindows && now >= *first + (window + 1) * kWindow) {
      windowBytes[window] = lastBytes - atWindowStart;
      windowResident[window] = memoryMiB("VmRSS:");
      windowPeak[window] = memoryMiB("VmHWM:");
      atWindowStart = lastBytes;
      ++window;
    }
    lastBytes = record->DownloadedBytes;
    if (window == kWindows) {
      engine.manager->Stop();
      while (stream->take()) {
      }
      break;
    }
  }
  if (window < kWindows) die("the limited export ended before its windows did: give the account more files");
  fs::remove_all(limitedDir);

  bool ok = true;
  for (int i = 0; i < kWindows; ++i) {
    double rate = static_cast<double>(windowBytes[i]) / std::chrono::duration<double>(kWindow).count();
    std::printf("bwlimit 4M: window %d (%2d-%2d s): %.3f MiB/s, resident %.1f MiB, peak %.1f MiB\n", i + 1, i * 5,
                i * 5 + 5, rate / (1024 * 1024), windowResident[i], windowPeak[i]);
    std::string label = "bwlimit: window " + std::to_string(i + 1) + " rate / 4 MiB/s";
    ok = report((label + " (at least)").c_str(), rate / kLimit, 0.95, true) && ok;
    ok = report((label + " (at most)").c_str(), rate / kLimit, 1.05, false) && ok;
  }
  std::printf("bwlimit 4M: without the limit the same export ran at %.1f MiB/s\n", unlimitedRate / (1024 * 1024));
  ok = report("bwlimit: export without a limit / with --bwlimit 4M", unlimitedRate / kLimit, 2.0, true) && ok;
  std::printf("bwlimit 4M: peak memory of the process after the export without a limit %.1f MiB\n", unlimitedPeak);
  return report("bwlimit: peak memory with --bwlimit 4M / without a limit", windowPeak.back() / unlimitedPeak, 1.1,
                false) &&
         ok;
}

// Runs that find every file already on disk cost their listing and one
// look at each file. Over a slow link the listing is what takes the time:
// the rest of the run must stay within a second of it. On loopback the
// whole run over 100,000 media must stay under 3 s.
bool noop(int rounds) {
  bool ok = true;
  {
    devserver::Server server(account(20000, 10, 200, 1000));
    if (!server.start()) die("server");
    Engine engine(server, scratch() / "noop-slow-home");
    fs::path out = scratch() / "noop-slow-out";
    engine.run(out, false, ExportOptions{.durable = false});  // at full speed: the export to run again
    devserver::Faults faults;
    faults.latency = std::chrono::milliseconds(40);
    server.setFaults(faults);
    // Taking turns, so that a machine that slows down meanwhile weighs on both.
    double listed = 1e300, whole = 1e300;
    for (int i = 0; i < rounds; ++i) {
      listed = std::min(listed, engine.run(out, true));
      whole = std::min(whole, engine.run(out));
    }
    fs::remove_all(out);
    std::printf("nothing new, 20,000 media in 200 folders, 40 ms a request: whole run %.2f s, its listing %.2f s\n",
                whole, listed);
    ok = report("nothing new over 40 ms: whole run / listing alone", whole / listed, 1.0 + 1.0 / listed, false) && ok;
  }
  {
    devserver::Server server(account(100000, 10, 100, 1000));
    if (!server.start()) die("server");
    Engine engine(server, scratch() / "noop-fast-home");
    fs::path out = scratch() / "noop-fast-out";
    engine.run(out, false, ExportOptions{.durable = false});
    double whole = best(rounds, [&] { return engine.run(out); });
    double listed = best(rounds, [&] { return engine.run(out, true); });
    fs::remove_all(out);
    std::printf("nothing new, 100,000 media on loopback: whole run %.2f s, its listing %.2f s\n", whole, listed);
    ok = report("nothing new on loopback, 100,000 media: whole run / 3 s", whole / 3.0, 1.0, false) && ok;
  }
  return ok;
}

// Runs one export in a process of its own, against the parent's service,
// and writes the process's peak resident memory (KiB) to a file. The peak
// is read from the process itself: the rusage that wait4 reports would
// also count the parent's memory, which a spawned child shares until exec,
// and the parent holds the service's account.
int childExport(const std::vector<std::string>& a) {
  Credentials credentials{a[2], a[3], a[4], a[5], true};
  {
    Engine engine(a[0], a[1], credentials, a[6]);
    std::optional<int> transfers;
    if (!a[9].empty()) transfers = std::stoi(a[9]);
    engine.run(a[7], false, ExportOptions{.transfers = transfers});
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      std::ofstream(a[8]) << std::stoll(line.substr(6)) << "\n";
      return 0;
    }
  }
  return 1;
}

// Peak memory (MiB) of an export of `count` media of `size` bytes, in a
// process of its own; `transfers` empty: the count it finds.
double peakMemory(std::uint64_t count, std::uint64_t size, const std::string& transfers) {
  devserver::Server server(account(count, size, size > 1000 ? 0 : 20, 1000));
  if (!server.start()) die("server");
  auto tokens = server.issueTokens();
  std::string tag = std::to_string(count) + "-" + std::to_string(size);
  fs::path report = scratch() / ("memory-peak-" + tag);
  fs::path out = scratch() / ("memory-out-" + tag);
  int status = spawnAndWait({"/proc/self/exe", "--child-export", server.baseUrl(), server.clientSecret(),
                             tokens.accessToken, tokens.refreshToken, server.userId(), server.email(),
                             (scratch() / ("memory-home-" + tag)).string(), out.string(), report.string(), transfers});
  if (status != 0) die("child export failed");
  fs::remove_all(out);
  double kib = 0;
  std::ifstream(report) >> kib;
  if (kib <= 0) die("no peak memory from the child");
  return kib / 1024;
}

bool memory() {
  double small = peakMemory(1000, 10, ""), many = peakMemory(100000, 10, "");
  double large = peakMemory(8, 64 << 20, "32");
  std::printf(
      "peak memory of the export: 1,000 media %.1f MiB, 100,000 media %.1f MiB (count found), "
      "8 x 64 MiB with 32 at once %.1f MiB\n",
      small, many, large);
  bool ok = report("memory: peak of a 100,000-media export / 1,000-media", many / small, 1.2, false);
  ok &= report("memory: peak of a 100,000-media export / 30 MiB", many / 30, 1.0, false);
  return report("memory: peak of 8 x 64 MiB with 32 transfers / 30 MiB", large / 30, 1.0, false) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 11 && args[0] == "--child-export") {
    return childExport(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  int rounds = 3;
  std::vector<std::string> only;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::stoi(args[++i]);
    } else {
      only.push_back(args[i]);  // large, small, listing, memory, faults, latency, latency150, limited, bwlimit, noop
    }
  }
  auto wanted = [&](const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  bool ok = true;
  if (wanted("large")) ok &= largeFiles(rounds);
  if (wanted("small")) ok &= smallFiles(rounds);
  if (wanted("listing")) ok &= listing(rounds);
  if (wanted("memory")) ok &= memory();
  if (wanted("faults")) ok &= faults(rounds);
  if (wanted("latency")) ok &= latency(std::chrono::milliseconds(40), true);
  if (wanted("latency150")) ok &= latency(std::chrono::milliseconds(150), false);
  if (wanted("limited")) ok &= limitedService();
  if (wanted("bwlimit")) ok &= bandwidthLimit();
  if (wanted("noop")) ok &= noop(rounds);
  fs::remove_all(scratch());
  return ok ? 0 : 1;
}
