// TransferGrowth: how a run that was given no transfer count finds one.
//
// It starts from a count and tries more while the link pays for them: the
// ends of transfers begun at the current count are measured as files and
// bytes per second; when either rose since the count before by a fair part
// of what the count rose, the count goes up again: by two at first, then
// doubling, up to the most (8, 10, 20, 32). When neither rose, the count goes back to
// the one before and stays: more transfers would only load the service.
// A small first step keeps a service that refuses a few more requests at
// once from seeing many. When the machine's processors were busy through a
// sample, the count stays where it is: transfers that would have to share
// them gain nothing, and the search itself would cost the run (a service on
// the same machine, a slow processor, or a link faster than the disk).
//
// Time is given by the caller, so the rule is a plain function of the ends
// it is told of. Owned by TransferLimit, which serialises the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "download/transfer/processor_ticks.h"

namespace pixmora {

class TransferGrowth {
 public:
  using Clock = std::chrono::steady_clock;

  struct Change {
    int transfers = 0;
    std::string reason;  // for the log: the rates that decided it
  };

  // Reads the processors' ticks at each end of a sample; none leaves the
  // count to the rates alone.
  using ReadProcessors = std::function<std::optional<ProcessorTicks>()>;

  TransferGrowth(int start, int most, ReadProcessors processors = {})
      : current_(start), most_(most), processors_(std::move(processors)) {}

  // A transfer begun at the current count ended, having received `bytes`.
  // A change of the count when this end decided one, or the count kept
  // when it ended the search.
  std::optional<Change> ended(int64_t bytes, Clock::time_point now);
  // The first transfers began, all at once: the first sample runs from
  // here and counts their ends from the first, so that it is judged after
  // one round of them rather than two. Later calls change nothing.
  void began(Clock::time_point now);
  // The count is kept from now on (the service asked for fewer).
  void settle() { settled_ = true; }
  bool settled() const { return settled_; }

  // Ends measured before a count is judged: each transfer's once, and
  // over this long at the least. Ends come in bursts (a transfer's end
  // starts the next one at once), so a shorter sample tells of the bursts
  // more than of the link.
  static constexpr int kEndsPerTransfer = 1;
  static constexpr int kFirstStep = 2;
  static constexpr std::chrono::milliseconds kShortestSample{100};
  // Busier than this over a sample, the processors have no room for more.
  static constexpr double kBusiest = 0.7;

 private:
  struct Rates {
    double files = 0;
    double bytes = 0;
  };
  // The sample under way starts at `now`.
  void startSample(Clock::time_point now);
  std::optional<Change> judge(Rates now, std::optional<double> busy);

  int current_;
  const int most_;
  ReadProcessors processors_;
  std::optional<ProcessorTicks> sampleStart_;
  bool settled_ = false;
  std::optional<Rates> before_;  // at beforeCount_
  int beforeCount_ = 0;
  // The sample under way: the first end starts it, the others are counted.
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
  int64_t files_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace pixmora
