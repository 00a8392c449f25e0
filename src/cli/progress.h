// What the terminal exporter prints about a run: the live progress line on
// a terminal, plain lines elsewhere, and the numbers and nouns in them.
// Pure formatting; used by the CLI's forwarder thread and main thread.
//
// One format for each kind of number, whatever the line: sizes in decimal
// units with three digits, counts in groups of three, and the noun that
// goes with the count ("1 file", "2 files").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "download/report/status.h"

namespace pixmora::cli {

// 0 B, 999 B, 1.23 kB, 45.6 MB, 1.00 GB: the program's one size format,
// which the engine's messages use too.
using pixmora::formatBytes;
// 12,345: digits in groups of three.
std::string formatCount(int64_t count);
// "1 file", "12,345 files": the count and its noun.
std::string countOf(int64_t count, std::string_view singular, std::string_view plural);
std::string formatFiles(int64_t count);
// "less than a second", 1s, 59s, 1m 2s, 1h 2m; a part of a second counts
// as a whole one.
std::string formatDuration(double seconds);

// "downloading  12/345 files  1.20 MB/3.40 GB  2.00 MB/s  1m 40s left",
// the speed and time left as the record gives them.
std::string progressLine(const Status& status);
// A line for a log or a pipe: stage changes, finished files, the outcome.
std::string plainLine(const Status& status);

}  // namespace pixmora::cli
