// Bridge burst benchmark: how long the page takes to receive and apply a
// burst of 10,000 "stats" records sent through the bridge, against the same
// page applying the same records from a loop of its own (no bridge at all).
// Both start with the records made (as JSON values in the program, as
// objects in the page) and are timed by the program from the signal that
// starts them to the page's report after the next painted frame, so each
// includes one hop each way and one frame; what differs is the bridge
// carrying the records.
// Run under a display: bench/bridge_bench/run BUILD_DIR.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/status_json.h"
#include "shell/shell.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 10000;
constexpr int kRounds = 31;

// As the program sends it: the keys in the record's order.
nlohmann::ordered_json statsRecord(int i) {
  return pixmora::statusJson(pixmora::Status{.Stage = pixmora::RunStage::Downloading,
                                             .DownloadedFiles = i,
                                             .TotalFiles = kRecords,
                                             .DownloadedBytes = i * 24576LL,
                                             .TotalBytes = kRecords * 24576LL});
}

class Bench {
 public:
  pixmora::bridge::CallResult call(std::string_view name, const json& args) {
    std::lock_guard lock(mutex_);
    if (name == "Ready") {
      ready_ = true;
    } else if (name == "Done") {
      done_ = args.at(0);
      doneAt_ = Clock::now();
    } else {
      return std::unexpected(pixmora::Error("no operation named " + std::string(name)));
    }
    changed_.notify_all();
    return std::nullopt;
  }

  bool waitReady() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return ready_; });
  }

  // Starts a burst with `send` and waits for the page's report; the
  // report with the time from the start to its arrival.
  template <typename F>
  std::optional<std::pair<json, double>> measure(F send) {
    {
      std::lock_guard lock(mutex_);
      done_.reset();
    }
    auto start = Clock::now();
    send();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(120), [this] { return done_.has_value(); })) {
      return std::nullopt;
    }
    double ms = std::chrono::duration<double, std::milli>(doneAt_ - start).count();
    return std::make_pair(*done_, ms);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;        // guarded by mutex_
  std::optional<json> done_;  // guarded by mutex_
  Clock::time_point doneAt_;  // guarded by mutex_
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  using namespace pixmora;
  Logger logger("/dev/null");
  Bench bench;
  int status = 1;

  WindowOptions options;
  options.title = "Bridge benchmark";
  options.width = 512;
  options.height = 768;
  options.background = Colour{31, 200, 98, 1};
  options.pageRoot = "/com/pixmora/exporter/bridge-bench";
  options.bound = [&](std::string_view name, const json& args) { return bench.call(name, args); };
  std::jthread runner;
  options.startup = [&](const Context&, FrontEnd& front, Desktop&) {
    Shell& shell = static_cast<Shell&>(front);
    runner = std::jthread([&bench, &shell, &status] {
      if (!bench.waitReady()) {
        std::fprintf(stderr, "the page did not start\n");
        shell.quit();
        return;
      }
      std::vector<nlohmann::ordered_json> records;
      for (int i = 0; i < kRecords; ++i) records.push_back(statsRecord(i));
      shell.emit("prepare", {nlohmann::ordered_json(records)});

      std::vector<double> bridged, looped, ratios, pageBridged, pageLooped, emitting;
      int deliveriesMax = 0;
      bool ok = true;
      for (int round = 0; round <= kRounds && ok; ++round) {
        auto loop = bench.measure([&] { shell.emit("loop", {}); });
        // The arguments of each emit, made before the clock starts and
        // handed over as they are (moved, as showStatus hands a record's JSON).
        std::vector<std::vector<nlohmann::ordered_json>> arguments(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) arguments[i].push_back(records[i]);
        double emitMs = 0;
        auto burst = bench.measure([&] {
          auto start = Clock::now();
          shell.emit("expect", {json(kRecords)});
          for (auto& args : arguments) shell.emit("stats", std::move(args));
          emitMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        });
        if (!loop || !burst) {
          std::fprintf(stderr, "the page did not answer\n");
          ok = false;
          break;
        }
        auto& [b, bMs] = *burst;
        auto& [l, lMs] = *loop;
        if (b["count"] != kRecords || b["ordered"] != true || l["count"] != kRecords) {
          std::fprintf(stderr, "the page saw %s\n", b.dump().c_str());
          ok = false;
          break;
        }
        if (round == 0) continue;  // warm-up
        bridged.push_back(bMs);
        looped.push_back(lMs);
        ratios.push_back(bMs / lMs);
        pageBridged.push_back(b["pageMs"].get<double>());
        pageLooped.push_back(l["pageMs"].get<double>());
        emitting.push_back(emitMs);
        deliveriesMax = std::max(deliveriesMax, b["renders"].get<int>());
      }
      if (ok) {
        // Each round measures both, one right after the other: the ratio of
        // a round is fair even when the machine's load changes between rounds.
        double ratio = median(ratios);
        std::printf("bridge burst of %d \"stats\" records, medians of %d rounds (first round not counted)\n", kRecords,
                    kRounds);
        std::printf("  page loop, no bridge:   %7.1f ms  (applying: %6.1f ms)\n", median(looped), median(pageLooped));
        std::printf(
            "  through the bridge:     %7.1f ms  (emitting: %6.1f ms; in the page, first to last record: %6.1f ms;"
            " at most %d renders)\n",
            median(bridged), median(emitting), median(pageBridged), deliveriesMax);
        std::printf("  ratio bridge / loop:    %7.2fx  (median of the rounds' ratios; target under 2x)\n", ratio);
        status = 0;
      }
      shell.quit();
    });
  };
  Shell shell(std::move(options), logger);
  auto ran = shell.run();
  if (runner.joinable()) runner.join();
  if (!ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().message().c_str());
    return 1;
  }
  return status;
}
