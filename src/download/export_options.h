// ExportOptions: how a run treats what it finds on disk, and how hard it
// works the link; what the front ends give DownloadManager and DryRun.
// A plain value.
#pragma once

#include <cstdint>
#include <optional>

#include "download/sync/media_filter.h"
#include "download/sync/removed_media.h"

namespace pixmora {

struct ExportOptions {
  static constexpr int kDefaultTransfers = 8;
  static constexpr int kMostTransfers = 32;

  // A file already there with the expected size is kept only when its MD5
  // sum matches the service's too; otherwise it is downloaded again.
  bool checksum = false;
  // Files transferred at once (1 to kMostTransfers), and folders looked up
  // at once; nothing: the run starts from kDefaultTransfers and finds how
  // many the link pays for. Names never depend on it: they are given in
  // queue order.
  std::optional<int> transfers;
  // Bytes per second all the run's transfers receive together; 0: as fast
  // as the link goes.
  int64_t bytesPerSecond = 0;
  // Each file's bytes are flushed before it takes its name, and the folders'
  // entries before the run reports its end. Off only in the benchmark, to
  // measure what durability costs; no front end turns it off.
  bool durable = true;
  // A run finding its count keeps it where the machine's processors are
  // busy already. Off only in tests of the search on links the tests make,
  // where a loaded machine (a sanitizer, other tests) would decide instead
  // of the link; no front end turns it off.
  bool mindProcessors = true;
  // The media the run takes; the others are named as ever (so that names
  // never depend on it) but neither fetched nor counted, and the run's
  // totals are those of the media it keeps.
  MediaFilter filter;
  // Files of media the service no longer lists are moved into the Removed
  // folder at the end of the run (RemovedMedia), at most `maxPrune` of
  // them; they are reported either way.
  bool prune = false;
  int64_t maxPrune = PruneGuards::kDefaultMaxPrune;
  // The most of the export, in percent, one run may move away.
  int64_t maxPrunePercent = PruneGuards::kMostPercent;
};

}  // namespace pixmora
