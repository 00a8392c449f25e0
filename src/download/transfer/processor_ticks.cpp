#include "download/transfer/processor_ticks.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string_view>

namespace pixmora {

std::optional<ProcessorTicks> ProcessorTicks::read() {
  int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The line for all processors comes first and is short.
  std::array<char, 512> buffer{};
  ssize_t got = ::pread(fd, buffer.data(), buffer.size(), 0);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::string_view text(buffer.data(), static_cast<size_t>(got));
  text = text.substr(0, text.find('\n'));
  if (!text.starts_with("cpu ")) return std::nullopt;
  text.remove_prefix(4);
  // user nice system idle iowait irq softirq steal [guest guest_nice]: the
  // guest times are counted in user and nice already.
  ProcessorTicks ticks;
  for (int field = 0; field < 8; ++field) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    uint64_t value = 0;
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failed != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    ticks.total += value;
    // idle and iowait are time nobody ran on the processor.
    if (field != 3 && field != 4) ticks.busy += value;
  }
  return ticks;
}

std::optional<double> ProcessorTicks::busyBetween(const ProcessorTicks& earlier, const ProcessorTicks& later) {
  if (later.total <= earlier.total || later.busy < earlier.busy) return std::nullopt;
  double busy = static_cast<double>(later.busy - earlier.busy) / static_cast<double>(later.total - earlier.total);
  return busy > 1 ? 1 : busy;
}

}  // namespace pixmora
