// runCommand: another program run to its end, with its output kept.
//
// The program is found on PATH and started with an argument vector, never
// through a shell, so no argument can change what runs. Its standard input
// is /dev/null; its standard output and error are read in full while it
// runs. Blocks the calling thread until the program ends; any thread may
// call it.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace pixmora {

struct CommandOutput {
  // The exit status, or 128 + the signal that ended the program.
  int status = 0;
  std::string out;
  std::string err;
};

// Error: "could not run systemctl: No such file or directory" when the
// program cannot be started at all.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv);

}  // namespace pixmora
