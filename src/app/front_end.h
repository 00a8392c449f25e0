// FrontEnd: what App needs from whichever front end runs it.
//
// The desktop window (shell/Shell) and the terminal exporter (cli/) both
// implement it, so App's operations and its progress forwarder never know
// which one they talk to. Every member may be called from any thread; the
// implementation owns the hop to its own UI thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/logger.h"
#include "download/report/status.h"

namespace pixmora {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // Shows one progress record of an export run: the page's "stats" event in
  // the window (dropped while no page listens), a line in the terminal.
  // App's forwarder calls it for every record a run offers, and the run
  // waits for each call, so it never waits for the user or the page. The
  // records of one calling thread are shown in the order given.
  virtual void showStatus(const Status& record) = 0;

  // Asks the user for a directory and waits for the answer: its path, or the
  // empty text when the user cancelled. An error only when no question could
  // be asked (the window is gone, say). Never call it from the UI thread.
  virtual Result<std::string> selectDirectory() = 0;

  // A line into the program's log.
  virtual void log(LogLevel level, std::string_view message) = 0;
};

}  // namespace pixmora
