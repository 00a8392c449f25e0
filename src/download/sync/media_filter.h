// MediaFilter: which media of the account an export takes, by folder and by
// kind (the command line's --include-folder, --exclude-folder and --only),
// and RowFilter, which decides the queue's rows by it.
//
// A folder is named by its path below the account's top folder, with the
// names as the service gives them (not as they are escaped on disk) and "/"
// between them: "Trips/2019". A backslash makes the character after it
// plain, so "AC\/DC" names the one folder "AC/DC" and "\\" is a backslash.
// A trailing "/**" takes the folder and everything below it; without it, a
// path takes only the media directly in that folder. With any include, only
// the media an include takes are kept; an exclude wins over an include.
// Names compare byte for byte, letter case included. "only photos" keeps
// the media the service lists without a video, "only videos" the others.
//
// A run keeps the filter it was given in its summary (RunSummary::Filters,
// as toJson writes it), so that a verification and the status read the
// export as the run made it.
//
// MediaFilter is a value, copied into each run. A RowFilter is used by one
// thread (the run task, or a verification's walk); the directoriesRepo it
// asks outlives it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "db/db.h"
#include "download/naming/directories.h"

namespace pixmora {

class MediaFilter {
 public:
  enum class Kind { Any, Photos, Videos };

  // The options' values as typed. The errors name the option, for a usage
  // error: "--exclude-folder: the path is empty".
  Result<void> include(std::string_view path);
  Result<void> exclude(std::string_view path);
  // "photos" or "videos".
  Result<void> only(std::string_view kind);

  // Keeps every media.
  bool empty() const { return include_.empty() && exclude_.empty() && only_ == Kind::Any; }
  bool hasFolderRules() const { return !include_.empty() || !exclude_.empty(); }

  // Whether a media directly in `folder` is kept: the folders' names below
  // the top folder, from the top down (none for the top folder itself).
  bool keepsFolder(std::span<const std::string> folder) const;
  // Whether a media with a video (or without one) is kept.
  bool keepsKind(bool video) const;

  // The stored form: "" for an empty filter, else a JSON object
  // {"include": [PATH...], "exclude": [PATH...], "only": "photos"} holding
  // the paths as typed, its members only when they say something.
  std::string toJson() const;
  // Reads what toJson wrote; "" is the empty filter.
  static Result<MediaFilter> fromJson(std::string_view text);
  // For a person, "" when empty: `only photos, include "Trips/**", exclude "Trips/2019"`.
  std::string describe() const;

  bool operator==(const MediaFilter& other) const { return toJson() == other.toJson(); }

 private:
  struct Pattern {
    std::string text;                // as typed
    std::vector<std::string> names;  // the folder's names, top down
    bool below = false;              // a trailing "/**"
  };
  static Result<Pattern> parse(std::string_view option, std::string_view path);
  static bool matches(const Pattern& pattern, std::span<const std::string> folder);

  std::vector<Pattern> include_;
  std::vector<Pattern> exclude_;
  Kind only_ = Kind::Any;
};

class RowFilter {
 public:
  RowFilter(MediaFilter filter, directoriesRepo& directories) : filter_(std::move(filter)), directories_(directories) {}

  const MediaFilter& filter() const { return filter_; }

  // Whether the run takes `row`. Its folder's names come from the service
  // (once per directory). A row whose folder cannot be named is kept: it
  // fails where it is placed, and is counted and told there.
  bool keeps(const Context& ctx, const Media& row);

  // The queue's totals of the rows this filter keeps, and the number it
  // leaves out. With folder rules, first fetches the queue's directories
  // not known yet, many at a time.
  struct Totals {
    DownloadStats kept;
    int64_t leftOut = 0;
  };
  Result<Totals> totals(const Context& ctx, DB& db);

 private:
  MediaFilter filter_;
  directoriesRepo& directories_;
  std::unordered_map<std::string, bool> folders_;  // verdicts by directory id
};

}  // namespace pixmora
