// How a failed check shows a run's records: a stage by its name and a
// record as the debug log writes it, instead of GoogleTest's raw bytes.
#pragma once

#include <ostream>

#include "download/report/status.h"

namespace pixmora {

inline void PrintTo(RunStage stage, std::ostream* out) { *out << stageName(stage); }
inline void PrintTo(const Status& record, std::ostream* out) { *out << record.describe(); }

}  // namespace pixmora
