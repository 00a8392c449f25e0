#include "download/naming/directories.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "download/naming/file_names.h"

namespace pixmora {

namespace {

// The arabic letter mark, the zero-width characters and marks, the
// bidirectional embeddings, overrides and isolates, the invisible operators
// and the byte order mark.
bool isHiddenFormat(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string directoriesRepo::Clean(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
      // A "%" of the name is escaped too, so that an escape in a cleaned
      // name always stands for a byte of the name and two names never meet.
      bool escaped = byte < 0x20 || byte == 0x7F || byte == '/' || byte == '%';
      if (escaped) {
        appendPercentEscape(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++at;
      continue;
    }
    std::size_t length = utf8::sequenceLength(name.substr(at));
    // Not UTF-8: each bad byte alone, so that what follows it is read
    // afresh. A C1 control (U+0080 to U+009F: C2 80 to C2 9F) is escaped
    // as its two bytes.
    bool control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(name[at + 1]) <= 0x9F;
    // Invisible and direction-changing format characters are escaped like
    // controls, so that no name shows as another ("rtl<U+202E>gpj.exe"
    // reading as "rtlexe.jpg").
    bool format = length > 0 && isHiddenFormat(utf8::codePoint(name.substr(at, length)));
    bool keep = length > 0 && !control && !format;
    std::size_t taken = length == 0 ? 1 : length;
    for (std::size_t i = at; i < at + taken; ++i) {
      if (keep) {
        out.push_back(name[i]);
      } else {
        appendPercentEscape(out, static_cast<unsigned char>(name[i]));
      }
    }
    at += taken;
  }
  // A name ending as a file being received ends ("x.jpg+partial") would be
  // the partial file of its neighbour: its "+" is escaped, in any letter
  // case, since some file systems take "+PARTIAL" for "+partial".
  if (out.size() >= kPartialSuffix.size() &&
      equalsIgnoreCase(std::string_view(out).substr(out.size() - kPartialSuffix.size()), kPartialSuffix)) {
    std::string ending = out.substr(out.size() - kPartialSuffix.size() + 1);
    out.resize(out.size() - kPartialSuffix.size());
    appendPercentEscape(out, '+');
    out += ending;
  }
  return out;
}

Result<std::string> directoriesRepo::GetPath(const Context& ctx, const std::string& id) {
  // Up from `id` to the first directory already resolved (or the top),
  // fetching what is missing. Entries met on this walk carry its number,
  // so meeting one again means the chain loops.
  const uint64_t walk = ++walks_;
  std::vector<directory*> unresolved;  // from `id` upwards
  const directory* resolvedAbove = nullptr;
  const std::string* current = &id;
  while (true) {
    auto found = cache_.find(*current);
    if (found == cache_.end()) {
      if (auto failed = failed_.find(*current); failed != failed_.end()) {
        return std::unexpected(failed->second);
      }
      auto fetched = api_.GetDirectory(ctx, *current);
      if (!fetched) {
        return std::unexpected(Error::wrap("could not fetch directory " + *current + " from api", fetched.error()));
      }
      found = cache_
                  .emplace(*current, directory{.Name = exportFolderName(fetched->Name, *current),
                                               .ServiceName = std::move(fetched->Name),
                                               .Parent = std::move(fetched->ParentID)})
                  .first;
    }
    directory& entry = found->second;
    if (entry.resolved) {
      resolvedAbove = &entry;
      break;
    }
    if (entry.walk == walk) {
      return std::unexpected(Error("directory " + found->first + " is its own ancestor"));
    }
    entry.walk = walk;
    unresolved.push_back(&entry);
    if (entry.Parent.empty()) break;
    current = &entry.Parent;
  }

  // Down again, each entry learning its parent and its path's length.
  for (auto it = unresolved.rbegin(); it != unresolved.rend(); ++it) {
    directory& entry = **it;
    const directory* above = it == unresolved.rbegin() ? resolvedAbove : *(it - 1);
    size_t length = above == nullptr ? 0 : above->pathLength;
    if (!entry.Name.empty()) length += (length == 0 ? 0 : 1) + entry.Name.size();
    entry.above = above;
    entry.pathLength = length;
    entry.resolved = true;
  }

  // The path, written from its end: one allocation of its own length.
  const directory* leaf = unresolved.empty() ? resolvedAbove : unresolved.front();
  std::string path(leaf->pathLength, '/');
  size_t end = path.size();
  for (const directory* entry = leaf; entry != nullptr && end > 0; entry = entry->above) {
    if (entry->Name.empty()) continue;
    end -= entry->Name.size();
    path.replace(end, entry->Name.size(), entry->Name);
    if (end > 0) --end;  // the separator, already in place
  }
  return path;
}

Result<std::vector<std::string>> directoriesRepo::GetServiceNames(const Context& ctx, const std::string& id) {
  // GetPath fetches what is missing and checks the chain: after it, every
  // entry on the way up is resolved and knows its parent's.
  (void)PIXMORA_TRY(GetPath(ctx, id));
  std::vector<std::string> names;
  for (const directory* entry = &cache_.at(id); entry->above != nullptr; entry = entry->above) {
    if (!entry->ServiceName.empty()) names.push_back(entry->ServiceName);
  }
  std::ranges::reverse(names);
  return names;
}

void directoriesRepo::Clear() {
  cache_.clear();
  failed_.clear();
}

Result<void> directoriesRepo::Prefetch(const Context& ctx, const std::vector<std::string>& ids, size_t atOnce) {
  failed_.clear();
  std::unordered_set<std::string> asked;
  std::vector<std::string> wanted;
  auto want = [&](const std::string& id) {
    if (!cache_.contains(id) && asked.insert(id).second) wanted.push_back(id);
  };
  for (const std::string& id : ids) want(id);
  // Level by level: the parents of one round's answers are the next round.
  while (!wanted.empty()) {
    std::vector<Result<api::Directory>> answers(wanted.size());
    std::atomic<size_t> next = 0;
    auto fetch = [&] {
      for (size_t i = next++; i < wanted.size(); i = next++) answers[i] = api_.GetDirectory(ctx, wanted[i]);
    };
    {
      std::vector<std::jthread> helpers;
      for (size_t n = 1; n < std::min(atOnce, wanted.size()); ++n) helpers.emplace_back(fetch);
      fetch();
    }
    if (auto err = ctx.err()) return std::unexpected(*err);
    std::vector<std::string> round = std::exchange(wanted, {});
    for (size_t i = 0; i < round.size(); ++i) {
      if (!answers[i]) {
        failed_.emplace(round[i],
                        Error::wrap("could not fetch directory " + round[i] + " from api", answers[i].error()));
        continue;
      }
      std::string parent = std::move(answers[i]->ParentID);
      cache_.emplace(round[i], directory{.Name = exportFolderName(answers[i]->Name, round[i]),
                                         .ServiceName = std::move(answers[i]->Name),
                                         .Parent = parent});
      if (!parent.empty()) want(parent);
    }
  }
  return {};
}

namespace {

// The address is one level whatever it holds: a separator is escaped the
// way a cleaned name escapes it, and so is a NUL, which would end the
// path early in every system call.
std::string folderNamed(std::string name, std::string_view userEmail) {
  for (char c : userEmail) {
    if (c == '/') {
      name += "%2F";
    } else if (c == '\0') {
      name += "%00";
    } else {
      name.push_back(c);
    }
  }
  return name;
}

}  // namespace

std::string rootFolderName(std::string_view userEmail) { return folderNamed("Pixmora Download ", userEmail); }

std::string removedFolderName(std::string_view userEmail) { return folderNamed("Pixmora Removed ", userEmail); }

std::string applyRootRule(std::string_view path, std::string_view rootFolder) {
  if (!path.starts_with("root")) return std::string(path);
  // Literal replacement: the address never acts as a pattern.
  return std::string(rootFolder) + std::string(path.substr(4));
}

std::string parentPath(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view base, std::string_view rest) {
  std::string joined(base);
  if (!rest.empty()) {
    joined.push_back('/');
    joined += rest;
  }
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace pixmora
