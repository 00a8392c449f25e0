/*
 * Turns typed folder paths and a media kind into rules, and applies them to folders and to the
 * queue's rows. Each path is parsed once into a list of names, whether it comes from the command
 * line or from the stored JSON, and matching then compares names alone. For rows, the kind is
 * tested first and the folder's verdict is remembered per directory, so a walk over the queue asks
 * for a directory's names again only after a failed lookup.
 */
#include "download/sync/media_filter.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "download/naming/export_paths.h"

namespace pixmora {

Result<MediaFilter::Pattern> MediaFilter::parse(std::string_view option, std::string_view path) {
  std::string shown = std::string(option) + ": '" + std::string(path) + "'";
  Pattern pattern{.text = std::string(path), .names = {}, .below = false};
  // One leading and one trailing "/" say nothing more: the path is below
  // the top folder either way.
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return std::unexpected(Error(std::string(option) + ": the path is empty"));
  // Split at the plain "/"; a backslash makes the next character plain.
  std::vector<std::string> names(1);
  // Once the backslashes are gone, "\**" and "**" look the same; this flag keeps the first a plain
  // folder name.
  std::vector<bool> escaped(1, false);  // whether a name holds an escaped character
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '\\') {
      if (i + 1 == rest.size()) return std::unexpected(Error(shown + " ends in a lone backslash"));
      names.back().push_back(rest[++i]);
      escaped.back() = true;
    } else if (c == '/') {
      names.emplace_back();
      escaped.push_back(false);
    } else {
      names.back().push_back(c);
    }
  }
  if (names.size() > 1 && names.back().empty() && !escaped.back()) {
    names.pop_back();
    escaped.pop_back();
  }
  if (!names.empty() && names.back() == "**" && !escaped.back()) {
    pattern.below = true;
    names.pop_back();
    escaped.pop_back();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) return std::unexpected(Error(shown + " holds an empty folder name"));
    if (names[i] == "**" && !escaped[i]) {
      return std::unexpected(Error(shown + ": \"**\" stands only at the end, after the last \"/\""));
    }
  }
  pattern.names = std::move(names);
  return pattern;
}

Result<void> MediaFilter::include(std::string_view path) {
  // A path that fails to parse returns here, leaving the list unchanged.
  include_.push_back(PIXMORA_TRY(parse("--include-folder", path)));
  return {};
}

Result<void> MediaFilter::exclude(std::string_view path) {
  exclude_.push_back(PIXMORA_TRY(parse("--exclude-folder", path)));
  return {};
}

Result<void> MediaFilter::only(std::string_view kind) {
  if (kind == "photos") {
    only_ = Kind::Photos;
  } else if (kind == "videos") {
    only_ = Kind::Videos;
  } else {
    return std::unexpected(Error("--only: '" + std::string(kind) + "' is neither photos nor videos"));
  }
  return {};
}

bool MediaFilter::matches(const Pattern& pattern, std::span<const std::string> folder) {
  if (folder.size() < pattern.names.size()) return false;
  if (!pattern.below && folder.size() != pattern.names.size()) return false;
  // Compares just the pattern's names, so deeper folders pass as well; the size check above
  // ensures that `folder` has that many.
  return std::equal(pattern.names.begin(), pattern.names.end(), folder.begin());
}

bool MediaFilter::keepsFolder(std::span<const std::string> folder) const {
  auto matched = [&](const Pattern& pattern) { return matches(pattern, folder); };
  if (std::ranges::any_of(exclude_, matched)) return false;
  return include_.empty() || std::ranges::any_of(include_, matched);
}

bool MediaFilter::keepsKind(bool video) const {
  switch (only_) {
    case Kind::Any:
      return true;
    case Kind::Photos:
      return !video;
    case Kind::Videos:
      return video;
  }
  return true;
}

std::string MediaFilter::toJson() const {
  if (empty()) return "";
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  auto texts = [](const std::vector<Pattern>& patterns) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Pattern& pattern : patterns) list.push_back(pattern.text);
    return list;
  };
  if (!include_.empty()) json["include"] = texts(include_);
  if (!exclude_.empty()) json["exclude"] = texts(exclude_);
  if (only_ != Kind::Any) json["only"] = only_ == Kind::Photos ? "photos" : "videos";
  // A name that is not UTF-8 is kept as its bytes would be shown anyway.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Stored rules pass through the same include, exclude and only calls as typed ones, so they meet
// the same checks. Members with other names are ignored.
Result<MediaFilter> MediaFilter::fromJson(std::string_view text) {
  MediaFilter filter;
  if (text.empty()) return filter;
  auto bad = [](const std::string& why) { return std::unexpected(Error("unreadable filters: " + why)); };
  // With exceptions turned off, malformed text gives a discarded value, tested next.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return bad("not a JSON object");
  for (const char* member : {"include", "exclude"}) {
    if (!json.contains(member)) continue;
    const nlohmann::json& list = json[member];
    if (!list.is_array()) return bad(std::string("\"") + member + "\" is not a list");
    for (const nlohmann::json& path : list) {
      if (!path.is_string()) return bad(std::string("\"") + member + "\" holds a value that is not a text");
      auto added = std::string_view(member) == "include" ? filter.include(path.get<std::string>())
                                                         : filter.exclude(path.get<std::string>());
      if (!added) return bad(added.error().message());
    }
  }
  if (json.contains("only")) {
    if (!json["only"].is_string()) return bad("\"only\" is not a text");
    if (auto set = filter.only(json["only"].get<std::string>()); !set) return bad(set.error().message());
  }
  return filter;
}

std::string MediaFilter::describe() const {
  std::vector<std::string> parts;
  if (only_ != Kind::Any) parts.push_back(only_ == Kind::Photos ? "only photos" : "only videos");
  for (const Pattern& pattern : include_) parts.push_back("include \"" + pattern.text + "\"");
  for (const Pattern& pattern : exclude_) parts.push_back("exclude \"" + pattern.text + "\"");
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// A row with a playback URL counts as a video.
bool RowFilter::keeps(const Context& ctx, const Media& row) {
  if (!filter_.keepsKind(!row.PlaybackURL.empty())) return false;
  if (!filter_.hasFolderRules()) return true;
  if (auto known = folders_.find(row.DirectoryID); known != folders_.end()) return known->second;
  auto names = directories_.GetServiceNames(ctx, row.DirectoryID);
  // The failure is not remembered, so the next row of this directory asks again.
  if (!names) return true;
  bool kept = filter_.keepsFolder(*names);
  folders_.emplace(row.DirectoryID, kept);
  return kept;
}

Result<RowFilter::Totals> RowFilter::totals(const Context& ctx, DB& db) {
  // With nothing to leave out, the store's own totals serve and the queue is not walked.
  if (filter_.empty()) return Totals{.kept = PIXMORA_TRY(db.GetDownloadStats()), .leftOut = 0};
  if (filter_.hasFolderRules()) {
    auto ids = PIXMORA_TRY(db.GetDirectoryIDs());
    // Done before the walk, which would otherwise look directories up one at a time as keeps()
    // meets them. An error here ends the count, whereas keeps() lets a row with an unnamed folder
    // through.
    PIXMORA_CHECK(directories_.Prefetch(ctx, ids, ExportPaths::kLookupsAtOnce));
  }
  Totals totals;
  std::string after;
  while (true) {
    if (auto err = ctx.err()) return std::unexpected(*err);
    auto row = PIXMORA_TRY(db.GetNextDownload(after));
    if (!row) break;
    // Advances for rows left out too; otherwise the loop would ask for the same row forever.
    after = row->ID;
    if (keeps(ctx, *row)) {
      totals.kept.Files += 1;
      totals.kept.Bytes += row->Size;
    } else {
      totals.leftOut += 1;
    }
  }
  return totals;
}

}  // namespace pixmora
