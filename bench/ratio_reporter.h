// RatioReporter: Google Benchmark's console output, plus the per-iteration
// times of every run kept by name, so a benchmark's main can print ratios
// between runs measured in the same process.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "ratio_decimals.h"

namespace pixmora::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
      }
    }
  }
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }
  // Prints "label: ratio (target)" and returns whether the target holds.
  static bool printRatio(const char* label, double ratio, double limit, bool atMost = true) {
    bool ok = atMost ? ratio <= limit : ratio >= limit;
    std::printf("%-58s %6.*fx  (target %s %.2fx) %s\n", label, ratioDecimals(ratio, limit), ratio,
                atMost ? "<=" : ">=", limit, ok ? "met" : "MISSED");
    return ok;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace pixmora::bench
