// runNotice: what a desktop notification says when an export ends in a way
// the user must hear about while looking elsewhere: it finished but some
// files could not be exported, or it failed. The same words for the window
// (GNotification) and for pixmora-export --notify (the session bus). Pure;
// callable from any thread.
#pragma once

#include <optional>
#include <string>

#include "download/report/status.h"

namespace pixmora {

struct RunNotice {
  std::string title;  // "Export finished", "Export failed"
  std::string body;   // the run's own message: "3 files could not be downloaded"
  // "Export finished: 3 files could not be downloaded", for a log line.
  std::string text() const { return title + ": " + body; }
};

// The notice for a run's last record; nothing for a run still going, one
// that finished with every file, or one the user stopped.
std::optional<RunNotice> runNotice(const Status& last);

}  // namespace pixmora
