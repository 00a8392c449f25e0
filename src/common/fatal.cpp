/*
 * Reports a last error as one time-stamped line on standard error and ends the process.
 */
#include "common/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace pixmora {

void fatal(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  // _exit does not flush stdio buffers, so this must come before it.
  std::fflush(stderr);
  _exit(1);
}

}  // namespace pixmora
