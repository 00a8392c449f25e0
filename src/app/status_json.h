// statusJson: a run's progress record as it leaves the program, the same
// for both ways out: the page's "stats" events (shell/Shell) and the lines
// of pixmora-export --json. The engine hands front ends Status values;
// only these edges turn them into JSON. Pure; callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "download/status.h"

namespace pixmora {

// All six keys, in this order, also when a text is empty or a number is 0:
// "stage", "error", "downloadedFiles", "totalFiles", "downloadedBytes",
// "totalBytes". The page reads the keys by name, but the bridge sends a
// burst of records as one row of values per record under one list of keys,
// and readers of --json see the keys in the record's order.
nlohmann::ordered_json statusJson(const Status& record);

}  // namespace pixmora
