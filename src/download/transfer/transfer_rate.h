// TransferRate: how fast bytes arrive, and how long the rest will take at
// that pace; the one speed both front ends and the --json records show.
//
// Fed with the bytes received so far in this run, never with the files
// found already on disk: a resumed export that keeps hundreds of files in
// a second has received nothing in that second. The rate is the average
// over the last kWindow of samples, so that it follows a change of pace
// within seconds yet does not jump with every file. There is no rate (and
// so no time left) until bytes have been arriving for kShortest, nor once
// nothing has arrived for a whole window.
//
// Pure: no clock of its own, the caller gives each sample's time. Not
// thread-safe; its owner guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace pixmora {

class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::chrono::seconds kShortest{1};

  // `receivedBytes` is the running total at `at`; a total lower than the
  // last one (a transfer started its file again) starts the window anew.
  void add(Clock::time_point at, int64_t receivedBytes);
  // Bytes per second over the window; nothing while there is no rate to show.
  std::optional<double> bytesPerSecond() const;
  // Seconds `leftBytes` take at that rate; nothing without a rate, 0 when
  // nothing is left.
  std::optional<double> secondsLeft(int64_t leftBytes) const;

 private:
  struct Sample {
    Clock::time_point at;
    int64_t bytes;
  };
  // Samples this close to the one before replace the newest, so that a
  // burst of small files does not fill the window with thousands of them.
  static constexpr std::chrono::milliseconds kSpacing{50};
  std::deque<Sample> samples_;
};

}  // namespace pixmora
