// ProcessorTicks: how long the machine's processors have been busy, and in
// all, since it started, in the kernel's clock ticks summed over every
// processor (the first line of /proc/stat). Two readings tell how busy the
// processors were between them, whoever kept them busy: the transfers, the
// program's other work, or a service on the same machine.
//
// TransferGrowth asks, through TransferLimit, at the start and end of each
// sample it measures. Any thread may read.
#pragma once

#include <cstdint>
#include <optional>

namespace pixmora {

struct ProcessorTicks {
  uint64_t busy = 0;
  uint64_t total = 0;

  // None where /proc/stat cannot be read or has no line for all processors.
  static std::optional<ProcessorTicks> read();
  // The share of `later - earlier` that was busy, in [0, 1]; none when no
  // tick passed between them.
  static std::optional<double> busyBetween(const ProcessorTicks& earlier, const ProcessorTicks& later);
};

}  // namespace pixmora
