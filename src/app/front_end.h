// FrontEnd: what App needs from whichever front end runs it.
//
// The desktop window (shell/Shell) and the terminal exporter (cli/) both
// implement it, so App's operations and its progress forwarder never know
// which one they talk to. Every member may be called from any thread; the
// implementation owns the hop to its own UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/logger.h"

namespace pixmora {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // Sends the event `name` with `args` to whoever listens (the page's
  // listeners in the window). Never waits for the receiver. The events of
  // one calling thread arrive in the order sent; an event nobody listens to
  // is dropped. Arguments keep the order of their objects' keys, so a
  // progress record reaches the page with its keys in the record's order.
  virtual void emit(std::string_view name, std::vector<nlohmann::ordered_json> args) = 0;

  // Asks the user for a directory and waits for the answer: its path, or the
  // empty text when the user cancelled. An error only when no question could
  // be asked (the window is gone, say). Never call it from the UI thread.
  virtual Result<std::string> selectDirectory() = 0;

  // A line into the program's log.
  virtual void log(LogLevel level, std::string_view message) = 0;
};

}  // namespace pixmora
