/*
 * Walks the queue once and gives each row one of three outcomes: found whole, still under its
 * earlier path, or to be fetched. Found rows become hashes in a vector that take() sorts at the
 * end, which the binary search in foundWhole() depends on. Rows to be fetched only add to the byte
 * sum, and rows the filter refuses change neither.
 */
#include "download/sync/queue_survey.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "download/naming/file_names.h"

namespace pixmora {
namespace {

// Rows looked at between two looks at the context.
constexpr int64_t kRowsBetweenCancelChecks = 1000;

// The size of the regular file at `relative`, or nothing.
std::optional<int64_t> regularFileSize(const Destination& destination, const std::string& relative) {
  struct stat info {};
  // Without flags, fstatat follows symbolic links, so a link to a regular file counts with its
  // target's size.
  if (relative.empty() || ::fstatat(destination.fd(), relative.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(info.st_size);
}

}  // namespace

uint64_t QueueSurvey::keyOf(const std::string& mediaID, const std::string& relativeFile, int64_t size) {
  std::string text;
  text.reserve(mediaID.size() + relativeFile.size() + 24);
  // The zero byte after each part keeps "ab" with "c" and "a" with "bc" from giving the same text.
  text.append(mediaID).push_back('\0');
  text.append(relativeFile).push_back('\0');
  text.append(std::to_string(size));
  return std::hash<std::string>{}(text);
}

Result<QueueSurvey> QueueSurvey::take(DB& db, const Destination& destination, const Context& ctx,
                                      const LikelyPath& likelyPath, const Taken& taken) {
  QueueSurvey survey;
  int64_t rows = 0;
  auto walked = db.GetQueuedPaths([&](const QueuedPath& queued) -> Result<void> {
    if (++rows % kRowsBetweenCancelChecks == 0 && ctx.done()) return std::unexpected(Context::canceledError());
    if (taken && !taken(queued)) return {};
    std::string path = queued.Path;
    if (path.empty()) path = likelyPath(queued).value_or("");
    if (regularFileSize(destination, path) == queued.Size) {
      survey.found_.push_back(keyOf(queued.MediaID, path, queued.Size));
      return {};
    }
    // Left where it was before its folder or name changed: moved, not fetched.
    if (!queued.PreviousPath.empty() && regularFileSize(destination, queued.PreviousPath) == queued.Size) {
      // No key is stored, so foundWhole() does not vouch for this row and the walk still handles
      // it.
      return {};
    }
    int64_t held = 0;
    if (!path.empty()) held = regularFileSize(destination, path + std::string(kPartialSuffix)).value_or(0);
    // For a size of 1000, a partial file of 300 leaves 700; one of 1500 is clamped and leaves 0,
    // not -500.
    survey.bytesToFetch_ += queued.Size - std::clamp<int64_t>(held, 0, queued.Size);
    return {};
  });
  if (!walked) return std::unexpected(Error::wrap("could not read the queue", walked.error()));
  std::ranges::sort(survey.found_);
  return survey;
}

bool QueueSurvey::foundWhole(const Media& row, const std::string& relativeFile) const {
  return std::ranges::binary_search(found_, keyOf(row.ID, relativeFile, row.Size));
}

}  // namespace pixmora
