// verify_bench: checking an export on disk against md5sum over the same
// files, both reading from the page cache, in the same run.
// Usage: verify_bench [large] [small] [--rounds N] [--readers N]
//
//   large files   8 x 64 MiB
//   small files   4,000 x 24 KiB in 40 folders
//
// Each account is exported once from the stand-in service; then md5sum and
// the verification take turns over the exported files, best of a few rounds
// each. The ratio is md5sum's time over the verification's: above 1, the
// verification reads faster. Exit status 1 when a target is missed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/services.h"
#include "common/logger.h"
#include "common/settings.h"
#include "db/db.h"
#include "devserver/devserver.h"
#include "download/verifier.h"
#include "local_servers.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace pixmora;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "verify_bench: " << message << "\n";
  std::exit(2);
}

fs::path scratch() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pixmora-verify-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// md5sum over `files`, its output thrown away; the seconds it took.
double md5sum(const std::vector<std::string>& files) {
  std::vector<std::string> argv{"md5sum"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto start = Clock::now();
  int status = 0;
  try {
    status = bench::spawnAndWait(argv, "/dev/null");
  } catch (const std::exception& e) {
    die(e.what());
  }
  double elapsed = seconds(Clock::now() - start);
  if (status != 0) die("md5sum failed");
  return elapsed;
}

devserver::Options account(std::uint64_t count, std::uint64_t size, std::uint64_t dirs) {
  devserver::Options options;
  options.account.generate.sizes = {{count, size, size}};
  options.account.generate.dirs = dirs;
  options.account.generate.depth = dirs == 0 ? 0 : 1;
  options.account.generate.hardNames = false;
  options.account.generate.hardIds = false;
  options.account.generate.videoFraction = 0;
  options.pageSize = 1000;
  return options;
}

// One account exported into the scratch folder, then verified and md5summed
// in turns. Returns whether the ratio met its target.
bool compare(const char* label, devserver::Options options, int rounds, int readers) {
  devserver::Server server(std::move(options));
  if (!server.start()) die("server");
  fs::path home = scratch() / "home";
  fs::path out = scratch() / "out";
  fs::remove_all(home);
  fs::remove_all(out);
  fs::create_directories(home);
  fs::create_directories(out);  // the export never makes its destination
  Settings settings;
  settings.authUrl = settings.apiUrl = server.baseUrl();
  settings.clientSecret = server.clientSecret();
  settings.home = home.string();  // the store's lock file goes there
  Logger logger((home / ".pixmora.log").string());
  auto db = std::move(*DB::NewDB(Settings::databaseUri(home.string())));
  if (!db->CreateTables()) die("store");
  auto tokens = server.issueTokens();
  (void)db->SetCredentials(Credentials{tokens.accessToken, tokens.refreshToken, server.userId(), server.email(), true});
  Services services(*db, settings, Context::background(), logger);

  auto stream = services.downloadManager.Start(out.string());
  std::optional<RunStage> last;
  while (auto record = stream->take()) last = record->Stage;
  if (last != RunStage::Finished) die("the export did not finish");

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  Verifier verifier(*db, services.directories, services.api, readers);
  auto verify = [&] {
    auto start = Clock::now();
    auto totals = verifier.run(Context::background(), out.string(), {});
    double elapsed = seconds(Clock::now() - start);
    if (!totals) die(std::string("verify: ") + totals.error().message());
    if (!totals->ok() || totals->verified != static_cast<int64_t>(files.size())) {
      die("verify did not verify every file");
    }
    return elapsed;
  };
  md5sum(files);  // everything into the page cache, and the directories once
  verify();
  double tool = 1e300, ours = 1e300;
  for (int i = 0; i < rounds; ++i) {  // alternating, so a busy spell hits both
    tool = std::min(tool, md5sum(files));
    ours = std::min(ours, verify());
  }
  double bytes = 0;
  for (const auto& file : files) bytes += static_cast<double>(fs::file_size(file));
  std::printf("%s: verify %.0f MB/s (%.3f s), md5sum %.0f MB/s (%.3f s), %zu files\n", label, bytes / ours / 1e6, ours,
              bytes / tool / 1e6, tool, files.size());
  fs::remove_all(out);
  return bench::RatioReporter::printRatio((std::string(label) + ": verify speed / md5sum speed").c_str(), tool / ours,
                                          0.9, false);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rounds = 5;
  int readers = 0;  // as the program chooses
  std::vector<std::string> only;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::stoi(args[++i]);
    } else if (args[i] == "--readers" && i + 1 < args.size()) {
      readers = std::stoi(args[++i]);
    } else {
      only.push_back(args[i]);  // large, small
    }
  }
  auto wanted = [&](const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  bool ok = true;
  if (wanted("large")) ok &= compare("large files (8 x 64 MiB)", account(8, 64 << 20, 0), rounds, readers);
  if (wanted("small")) ok &= compare("small files (4,000 x 24 KiB)", account(4000, 24 << 10, 40), rounds, readers);
  fs::remove_all(scratch());
  return ok ? 0 : 1;
}
