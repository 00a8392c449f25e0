// The stand-in service's account: directories, media, their bytes and MD5s.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <set>

#include "devserver/devserver.h"

namespace pixmora::devserver {

namespace {

// Builds an account from a folder, a given list or a seed, and serves its media's bytes and MD5
// sums. AccountBuilder::make fills the directories and media, then finish() adds the sorted
// positions, the word pool and the slots for sums. A finished account is not edited: the with...
// methods change a copy and return it. All versions share one Content, and contentIndex_ maps a
// media's position in one version to its fixed place there, so removing media never changes the
// bytes of the others.
constexpr std::size_t kPoolWords = std::size_t{1} << 17;  // 1 MiB of random words
// Works as a remainder because kPoolWords is a power of two: x & kPoolMask equals x % kPoolWords.
constexpr std::size_t kPoolMask = kPoolWords - 1;

// A pure function: equal inputs give equal outputs, and since every step can be undone, two
// different inputs never give the same output.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The sequence depends only on the seed and the number of draws before. Adding, dropping or
// reordering a draw in generate() therefore changes everything drawn after it for the same seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(splitmix64(seed ^ 0x5eedULL)) {}
  std::uint64_t next() { return splitmix64(state_ += 0x9e3779b97f4a7c15ULL); }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them to [0, 1); 1 itself
  // never comes out.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // A result from 0 to n - 1. For n = 0 it returns 0 without drawing, so the sequence does not
  // move on.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::uint64_t state_;
};

// A media's bytes are pool words from a start position on, each XORed with a
// key: both drawn from (seed, position), so any range is cheap to produce.
// Each pass over the pool after the first is XORed with a key of its own as
// well: bytes that came back every MiB would hide a transfer resumed from a
// wrong offset, or an offset cut to 32 bits (2^32 is a multiple of the pool).
struct ContentKey {
  // Pool word where the media begins, from 0 to kPoolWords - 1.
  std::uint64_t start;
  std::uint64_t key;
};

// `index` must be the content index, not the position in the current version, or a media would
// change its bytes once one before it is removed.
ContentKey contentKey(std::uint64_t seed, std::size_t index) {
  std::uint64_t a = splitmix64(seed * 0x100000001b3ULL + index);
  return ContentKey{.start = a & kPoolMask, .key = splitmix64(a ^ 0xc0ffeeULL)};
}

// The key of the pass over the pool that holds pool word `at` (counted from
// the pool's start): the media's key on the first pass.
std::uint64_t passKey(ContentKey ck, std::uint64_t at) {
  // With start 131000, the media's words 0 to 71 lie in pass 0; word 72 is at 131072, which is
  // kPoolWords, and begins pass 1. The key thus changes exactly where the pool wraps.
  std::uint64_t pass = at / kPoolWords;
  return pass == 0 ? ck.key : ck.key ^ splitmix64(pass ^ ck.key);
}

// Copies the rest of a split first word, then whole words, then the start of a last word, so a
// range has the same bytes however it is cut into calls. Offset 13 and length 20 take 3 bytes of
// word 1, words 2 and 3, and 1 byte of word 4.
void fillGenerated(const std::vector<std::uint64_t>& pool, ContentKey ck, std::uint64_t offset, char* out,
                   std::size_t length) {
  std::uint64_t word = offset / 8;
  std::size_t skip = static_cast<std::size_t>(offset % 8);
  auto wordAt = [&](std::uint64_t w) { return pool[(ck.start + w) & kPoolMask] ^ passKey(ck, ck.start + w); };
  if (skip != 0 && length > 0) {
    std::uint64_t v = wordAt(word++);
    // A short range can end inside this same word: offset 13 and length 2 copy two bytes and leave
    // nothing for the steps below.
    std::size_t n = std::min(length, 8 - skip);
    std::memcpy(out, reinterpret_cast<const char*>(&v) + skip, n);
    out += n;
    length -= n;
  }
  while (length >= 8) {
    // Runs up to the end of the pool, in a loop the compiler vectorises.
    std::size_t at = static_cast<std::size_t>((ck.start + word) & kPoolMask);
    // Stopping at the pool's end keeps `src` in bounds and lets one key serve the whole run, as
    // the pass changes only there.
    std::size_t run = std::min(length / 8, kPoolWords - at);
    const std::uint64_t* src = pool.data() + at;
    const std::uint64_t key = passKey(ck, ck.start + word);
    for (std::size_t i = 0; i < run; ++i) {
      std::uint64_t v = src[i] ^ key;
      // memcpy because `out` need not be aligned for a 64-bit store after a split first word.
      std::memcpy(out + i * 8, &v, 8);
    }
    out += run * 8;
    length -= run * 8;
    word += run;
  }
  if (length > 0) {
    std::uint64_t v = wordAt(word);
    std::memcpy(out, &v, length);
  }
}

// `width` is a minimum, filled with zeros: ("IMG_", 7, 5, ".jpg") gives "IMG_00007.jpg", while a
// longer number keeps all its digits.
std::string numbered(const char* prefix, std::uint64_t n, int width, const char* suffix) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llu", width, static_cast<unsigned long long>(n));
  return std::string(prefix) + digits + suffix;
}

// Only the part after the last dot counts, in any case: "clip.MP4" is a video, "clip.mp4.part" is
// not.
bool isVideoName(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of UTF-8 names can be as plain char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> kVideo = {"mp4", "mov", "m4v", "avi", "mkv", "webm", "3gp"};
  return kVideo.contains(ext);
}

// `empty` overrides the size drawn for the media. `sameDirectoryAsPrevious` ties an entry to the
// one before it, so the order of the table matters and the first entry must not set it: generate()
// reads the media at i - 1.
struct HardFile {
  const char* name;
  bool video;
  bool empty;
  bool sameDirectoryAsPrevious;
};

// Placed on the first media of a generated account with hard names.
constexpr HardFile kHardFiles[] = {
    {"with space.jpg", false, false, false},
    {"plus+sign.jpg", false, false, false},
    {"slash/in name.jpg", false, false, false},
    {"\xC3\xBCn\xC3\xAF"
     "c\xC3\xB8"
     "d\xC3\xA9 \xE5\x86\x99\xE7\x9C\x9F.jpg",
     false, false, false},
    {"same name.jpg", false, false, false},
    {"same name.jpg", false, false, true},
    {".", false, false, false},
    {"..", false, false, false},
    {"a b.jpg", false, false, false},
    {"a+b.jpg", false, false, true},
    {"Tom's file (1).jpg", false, false, false},
    {"50%.jpg", false, false, false},
    {"empty.jpg", false, true, false},
    {"clip with space.mp4", true, false, false},
    {"UPPER.JPG", false, false, false},
    {"root", false, false, false},
    {"\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE \xF0\x9F\x8E\x89.jpg", false, false, false},
    {"tab\there.jpg", false, false, false},
    {"x.jpg+partial", false, false, false},
};

// Placed on the first directories (all children of "root") with hard names.
constexpr const char* kHardDirectories[] = {
    "dir with space",
    "plus+dir",
    "slash/dir",
    "\xC3\x9Cn\xC3\xAF"
    "c\xC3\xB8"
    "d\xC3\xA9 \xE7\x9B\xAE\xE5\xBD\x95",
    ".",
    "..",
    "twin",
    "twin",
    "Tom's (1)",
    "50%",
};

// `order` becomes the positions of `items` sorted by id; an id found twice
// is an error that names `what` ("two media with the id m1").
template <typename Item>
std::expected<void, std::string> orderById(const std::vector<Item>& items, std::vector<std::uint32_t>& order,
                                           std::string_view what) {
  order.resize(items.size());
  // Positions are 32 bits wide; finish() refuses larger lists before it gets here.
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ids compare as text, not as numbers: "1", "2", "10" give the order 0, 2, 1. findMedia() and
  // findDirectory() search with the same comparison.
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return items[x].id < items[y].id; });
  // After sorting, equal ids are neighbours, so comparing each with the one before finds every
  // duplicate.
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (items[order[i]].id == items[order[i - 1]].id) {
      return std::unexpected("two " + std::string(what) + " with the id " + items[order[i]].id);
    }
  }
  return {};
}

}  // namespace

// Held in common by all versions of an account and addressed by content index. An empty
// sourcePaths means bytes are generated; a folder without files also looks like that, but has no
// media to read.
struct Account::Content {
  std::uint64_t seed = 0;
  std::vector<std::uint64_t> pool;       // random words that generated bytes are drawn from
  std::vector<std::string> sourcePaths;  // from_dir only
  // MD5 sums, sized when the account is built; filled at first need by
  // whichever version of the account asks.
  std::mutex md5Mutex;  // guards computing and writing `sums`
  // Raw digests. Read an entry without the lock only after its `ready` flag was seen true.
  std::vector<std::array<unsigned char, 16>> sums;
  std::unique_ptr<std::atomic<bool>[]> ready;  // sums[i] is final once ready[i]
};

Account::Account() = default;
Account::~Account() = default;

// Call order: content_ first, then one source of directories and media, then finish(). After
// copy(), index() is needed again only if ids, sizes or positions change; a rename or a move keeps
// them.
struct AccountBuilder {
  static std::expected<std::shared_ptr<const Account>, std::string> make(const AccountRecipe& recipe);
  static void generate(Account& a, const GenerateRecipe& g);
  static std::expected<void, std::string> fromDir(Account& a, const std::filesystem::path& root);
  static std::expected<void, std::string> finish(Account& a);
  // Positions by id and the total size, after the account was built or edited.
  static std::expected<void, std::string> index(Account& a);
  // A new version of `a` to edit: the same content, directories and media.
  static std::shared_ptr<Account> copy(const Account& a);
};

std::expected<std::shared_ptr<const Account>, std::string> Account::make(const AccountRecipe& recipe) {
  return AccountBuilder::make(recipe);
}

std::expected<std::shared_ptr<const Account>, std::string> AccountBuilder::make(const AccountRecipe& recipe) {
  std::shared_ptr<Account> a(new Account());
  a->content_ = std::make_shared<Account::Content>();
  // Set for every kind of recipe, as listed media also get generated bytes from this seed.
  a->content_->seed = recipe.generate.seed;
  // A folder excludes a list; a list with only directories or only media still counts as one; with
  // neither, the account is generated.
  if (!recipe.fromDir.empty()) {
    if (!recipe.directories.empty() || !recipe.media.empty())
      return std::unexpected("an account comes from a folder or from a list, not both");
    if (auto done = fromDir(*a, recipe.fromDir); !done) return std::unexpected(done.error());
  } else if (!recipe.directories.empty() || !recipe.media.empty()) {
    a->directories_ = recipe.directories;
    a->media_ = recipe.media;
  } else {
    generate(*a, recipe.generate);
  }
  if (auto done = finish(*a); !done) return std::unexpected(done.error());
  return std::shared_ptr<const Account>(std::move(a));
}

// The same recipe gives the same account, since all choices come from one Rng in a fixed order:
// directories, then sizes, then media.
void AccountBuilder::generate(Account& a, const GenerateRecipe& g) {
  Rng rng(g.seed);
  // Directories: "root" at level 0, then children of any directory above `depth`.
  std::vector<std::uint32_t> level;
  a.directories_.push_back(Directory{.id = "d0", .name = "root", .parentId = ""});
  // level[i] is the depth of directories_[i]; both grow together.
  level.push_back(0);
  // With depth 0 no directory may have children, so only "root" is made. Otherwise "root" always
  // qualifies as a parent, and the candidates below are never empty.
  std::uint64_t dirs = g.depth == 0 ? 0 : g.dirs;
  for (std::uint64_t i = 1; i <= dirs; ++i) {
    // With hardIds, every fourth directory from the second on has a slash in its id: "d/2", "d/6",
    // "d/10".
    std::string id = g.hardIds && i % 4 == 2 ? "d/" + std::to_string(i) : "d" + std::to_string(i);
    std::string name;
    std::size_t parent = 0;
    if (g.hardNames && i - 1 < std::size(kHardDirectories)) {
      name = kHardDirectories[i - 1];
    } else {
      std::vector<std::size_t> candidates;
      // With depth 2, "root" and its children can be parents, but their children cannot, so no
      // directory lies deeper than `depth`.
      for (std::size_t d = 0; d < level.size(); ++d)
        if (level[d] < g.depth) candidates.push_back(d);
      parent = candidates[rng.below(candidates.size())];
      // Directly below "root" directory 1 is "2001"; further down directory 7 is "Album 007".
      name = level[parent] == 0 ? std::to_string(2000 + i) : numbered("Album ", i, 3, "");
    }
    a.directories_.push_back(
        Directory{.id = std::move(id), .name = std::move(name), .parentId = a.directories_[parent].id});
    level.push_back(level[parent] + 1);
  }

  std::vector<std::uint64_t> sizes;
  if (!g.sizes.empty()) {
    for (const SizeClass& c : g.sizes) {
      // Swapped bounds are accepted. Sizes are spread evenly with both ends included: 100 to 200
      // with a count of 3 gives 100, 150, 200. A count of 1 takes the lower bound and avoids
      // dividing by zero.
      std::uint64_t lo = std::min(c.minBytes, c.maxBytes), hi = std::max(c.minBytes, c.maxBytes);
      for (std::uint64_t j = 0; j < c.count; ++j)
        sizes.push_back(c.count < 2 ? lo : lo + (hi - lo) * j / (c.count - 1));
    }
    // A Fisher-Yates shuffle, so the classes mix across ids and directories. It draws from `rng`
    // because the result of std::shuffle may differ between standard libraries.
    for (std::size_t i = sizes.size(); i > 1; --i) std::swap(sizes[i - 1], sizes[rng.below(i)]);
  } else {
    // Sizes are drawn evenly on a logarithmic scale, so small ones are not rare. Adding 1 permits
    // size 0: from 0 to 999, a draw of 0.5 gives sqrt(1000) - 1, cut to 30.
    double lo = std::log(static_cast<double>(std::min(g.minSize, g.maxSize)) + 1);
    double hi = std::log(static_cast<double>(std::max(g.minSize, g.maxSize)) + 1);
    for (std::uint64_t i = 0; i < g.files; ++i)
      sizes.push_back(static_cast<std::uint64_t>(std::exp(lo + (hi - lo) * rng.uniform()) - 1));
  }

  a.media_.reserve(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Media m;
    m.id = std::to_string(i + 1);
    m.size = sizes[i];
    // Every directory holds a file when there are enough of them.
    std::size_t dir = i < a.directories_.size() ? i : rng.below(a.directories_.size());
    // Drawn even when a hard name replaces it below, so such a media uses as many draws as any
    // other. A fraction of 0 gives no videos and 1 gives only videos.
    m.video = rng.uniform() < g.videoFraction;
    if (g.hardNames && i < std::size(kHardFiles)) {
      const HardFile& h = kHardFiles[i];
      m.filename = h.name;
      m.video = h.video;
      if (h.empty) m.size = 0;
      // This is what puts both files called "same name.jpg" into one directory; the directory
      // chosen above is then ignored.
      if (h.sameDirectoryAsPrevious) {
        m.directoryId = a.media_[i - 1].directoryId;
      } else {
        m.directoryId = a.directories_[dir].id;
      }
    } else {
      m.filename = m.video ? numbered("VID_", i + 1, 5, ".mp4") : numbered("IMG_", i + 1, 5, ".jpg");
      m.directoryId = a.directories_[dir].id;
    }
    a.media_.push_back(std::move(m));
  }
}

// Numbers directories and media as it meets them and keeps each file's path, not its bytes. Sizes
// are those at this moment; read() relies on them later.
std::expected<void, std::string> AccountBuilder::fromDir(Account& a, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("not a folder: " + root.string());
  // Depth-first in name order, so the same folder gives the same account.
  struct Pending {
    fs::path path;
    std::string id;
  };
  std::vector<Pending> stack{{root, "d0"}};
  a.directories_.push_back(Directory{.id = "d0", .name = "root", .parentId = ""});
  while (!stack.empty()) {
    Pending here = std::move(stack.back());
    stack.pop_back();
    std::vector<fs::directory_entry> entries;
    // Entries are collected before any is used, because a directory is listed in no particular
    // order. An error in the middle ends the loop and fails the whole account.
    for (fs::directory_iterator it(here.path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return std::unexpected("cannot read folder " + here.path.string() + ": " + ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const auto& x, const auto& y) { return x.path().filename() < y.path().filename(); });
    std::vector<Pending> children;
    for (const fs::directory_entry& entry : entries) {
      // Links are skipped, so a link to a parent folder cannot make the walk endless.
      if (entry.is_symlink(ec)) continue;
      if (entry.is_directory(ec)) {
        std::string id = "d" + std::to_string(a.directories_.size());
        a.directories_.push_back(Directory{.id = id, .name = entry.path().filename().string(), .parentId = here.id});
        children.push_back(Pending{entry.path(), id});
      } else if (entry.is_regular_file(ec)) {
        std::uintmax_t size = entry.file_size(ec);
        // Skipped before anything is stored, so media_ and sourcePaths stay in step.
        if (ec) continue;
        Media m;
        m.id = std::to_string(a.media_.size() + 1);
        m.directoryId = here.id;
        m.filename = entry.path().filename().string();
        m.size = size;
        m.video = isVideoName(m.filename);
        a.media_.push_back(std::move(m));
        // sourcePaths[i] belongs to media_[i], so the two must always be appended together.
        a.content_->sourcePaths.push_back(entry.path().string());
      }
    }
    // The stack hands out its last entry first: children a, b, c are pushed as c, b, a, so that a
    // is walked next.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return {};
}

std::expected<void, std::string> AccountBuilder::finish(Account& a) {
  if (a.media_.size() > UINT32_MAX || a.directories_.size() > UINT32_MAX) return std::unexpected("too many media");
  if (auto indexed = index(a); !indexed) return indexed;
  a.contentIndex_.resize(a.media_.size());
  // At first each media's position is also its content index; withMediaRemoved() is what makes
  // them differ.
  for (std::uint32_t i = 0; i < a.contentIndex_.size(); ++i) a.contentIndex_[i] = i;
  Account::Content& c = *a.content_;
  if (c.sourcePaths.empty()) {
    c.pool.resize(kPoolWords);
    // A seed different from the one in generate(), so the pool does not repeat the draws that
    // shaped the account.
    Rng rng(c.seed ^ 0x9001ULL);
    for (std::uint64_t& w : c.pool) w = rng.next();
  }
  c.sums.resize(a.media_.size());
  c.ready.reset(new std::atomic<bool>[a.media_.size()]);
  // Relaxed order is enough, as no other thread can have the account yet.
  for (std::size_t i = 0; i < a.media_.size(); ++i) c.ready[i].store(false, std::memory_order_relaxed);
  return {};
}

std::expected<void, std::string> AccountBuilder::index(Account& a) {
  if (auto sorted = orderById(a.media_, a.mediaOrder_, "media"); !sorted) return sorted;
  if (auto sorted = orderById(a.directories_, a.directoryOrder_, "directories"); !sorted) return sorted;
  // Starts from zero because a copied account brings its old total along.
  a.totalBytes_ = 0;
  for (const Media& m : a.media_) a.totalBytes_ += m.size;
  return {};
}

// Lists are copied, but content_ is shared, so a new version costs no new pool and keeps the sums
// already computed.
std::shared_ptr<Account> AccountBuilder::copy(const Account& a) {
  std::shared_ptr<Account> b(new Account());
  b->directories_ = a.directories_;
  b->media_ = a.media_;
  b->contentIndex_ = a.contentIndex_;
  b->mediaOrder_ = a.mediaOrder_;
  b->directoryOrder_ = a.directoryOrder_;
  b->totalBytes_ = a.totalBytes_;
  b->content_ = a.content_;
  return b;
}

std::expected<std::shared_ptr<const Account>, std::string> Account::withDirectoryRenamed(std::string_view id,
                                                                                         std::string_view name) const {
  if (findDirectory(id) == nullptr) return std::unexpected("no directory with the id " + std::string(id));
  std::shared_ptr<Account> b = AccountBuilder::copy(*this);
  // Ids and positions stay as they are, so the copied orders remain valid without index().
  for (Directory& d : b->directories_)
    if (d.id == id) d.name = std::string(name);
  return b;
}

std::expected<std::shared_ptr<const Account>, std::string> Account::withDirectoryMoved(
    std::string_view id, std::string_view parentId) const {
  const Directory* moved = findDirectory(id);
  if (moved == nullptr) return std::unexpected("no directory with the id " + std::string(id));
  if (findDirectory(parentId) == nullptr) return std::unexpected("no directory with the id " + std::string(parentId));
  // An empty parentId marks a top directory, where directoryNames() ends its walk.
  if (moved->parentId.empty()) return std::unexpected("the top directory " + std::string(id) + " cannot be moved");
  // The new parent must not be the directory itself or lie below it; a chain
  // that is already broken or loops is walked at most once round.
  std::string_view at = parentId;
  // Climbs from the new parent to the top. With d1 in d0 and d2 in d1, moving d1 into d2 visits
  // d2, then d1, and is refused. Naming the directory as its own parent is caught in the first
  // step.
  for (std::size_t steps = 0; steps <= directories_.size() && !at.empty(); ++steps) {
    if (at == id) return std::unexpected("directory " + std::string(id) + " cannot be moved below itself");
    const Directory* d = findDirectory(at);
    if (d == nullptr) break;
    at = d->parentId;
  }
  std::shared_ptr<Account> b = AccountBuilder::copy(*this);
  for (Directory& d : b->directories_)
    if (d.id == id) d.parentId = std::string(parentId);
  return b;
}

std::expected<std::shared_ptr<const Account>, std::string> Account::withMediaMoved(const std::vector<std::string>& ids,
                                                                                   std::string_view directoryId) const {
  if (findDirectory(directoryId) == nullptr)
    return std::unexpected("no directory with the id " + std::string(directoryId));
  std::shared_ptr<Account> b = AccountBuilder::copy(*this);
  for (const std::string& id : ids) {
    // A position found in this account fits the copy too, since nothing was reordered. An unknown
    // id drops the half-edited copy, and this account stays unchanged.
    std::optional<std::size_t> at = findMedia(id);
    if (!at) return std::unexpected("no media with the id " + id);
    b->media_[*at].directoryId = std::string(directoryId);
  }
  return b;
}

std::expected<std::shared_ptr<const Account>, std::string> Account::withMediaRemoved(
    const std::vector<std::string>& ids) const {
  // Ids are marked first and removed afterwards, so positions stay valid during the lookups and an
  // id given twice does no harm.
  std::vector<bool> removed(media_.size(), false);
  for (const std::string& id : ids) {
    std::optional<std::size_t> at = findMedia(id);
    if (!at) return std::unexpected("no media with the id " + id);
    removed[*at] = true;
  }
  std::shared_ptr<Account> b = AccountBuilder::copy(*this);
  b->media_.clear();
  b->contentIndex_.clear();
  for (std::size_t i = 0; i < media_.size(); ++i) {
    if (removed[i]) continue;
    b->media_.push_back(media_[i]);
    // Taking media 1 out of three leaves the content indexes 0 and 2, so the media now at position
    // 1 keeps its old bytes and sum.
    b->contentIndex_.push_back(contentIndex_[i]);
  }
  // Later media have moved up, so the sorted positions and the total must be rebuilt.
  if (auto indexed = AccountBuilder::index(*b); !indexed) return std::unexpected(indexed.error());
  return b;
}

std::optional<std::size_t> Account::findMedia(std::string_view id) const {
  auto it = std::lower_bound(mediaOrder_.begin(), mediaOrder_.end(), id,
                             [&](std::uint32_t i, std::string_view key) { return media_[i].id < key; });
  // lower_bound gives the first id not less than the key, which may be another id, hence the
  // comparison. The result is a position in media_, not a rank in the sorted order.
  if (it == mediaOrder_.end() || media_[*it].id != id) return std::nullopt;
  return *it;
}

// The pointer leads into this version's own list, so it is valid only while this version is kept
// alive.
const Directory* Account::findDirectory(std::string_view id) const {
  auto it = std::lower_bound(directoryOrder_.begin(), directoryOrder_.end(), id,
                             [&](std::uint32_t i, std::string_view key) { return directories_[i].id < key; });
  if (it == directoryOrder_.end() || directories_[*it].id != id) return nullptr;
  return &directories_[*it];
}

// Names run from the top directory down, such as "root", "2001", "Album 003". The result is empty
// for an unknown id, a missing parent or a loop.
std::vector<std::string> Account::directoryNames(std::string_view directoryId) const {
  std::vector<std::string> names;
  std::string_view id = directoryId;
  // A chain without a loop has at most directories_.size() members, so going past that proves a
  // loop.
  for (std::size_t steps = 0; steps <= directories_.size(); ++steps) {
    const Directory* d = findDirectory(id);
    if (d == nullptr) return {};
    names.push_back(d->name);
    if (d->parentId.empty()) {
      std::reverse(names.begin(), names.end());
      return names;
    }
    id = d->parentId;
  }
  return {};  // the chain loops
}

bool Account::read(std::size_t index, std::uint64_t offset, char* out, std::size_t length) const {
  // The offset is checked before the subtraction, which therefore cannot wrap, and no sum can
  // overflow. For size 10 and offset 8, length 2 passes and 3 fails; offset 10 with length 0 is
  // valid.
  if (index >= media_.size() || offset > media_[index].size || length > media_[index].size - offset) return false;
  const Content& c = *content_;
  if (c.sourcePaths.empty()) {
    fillGenerated(c.pool, contentKey(c.seed, contentIndex_[index]), offset, out, length);
    return true;
  }
  int fd = ::open(c.sourcePaths[contentIndex_[index]].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  while (length > 0) {
    // pread may return less than asked, so the loop goes on from there. Zero means the file is now
    // shorter than its recorded size and counts as a failure; `out` may then be partly written.
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n <= 0) {
      ok = false;
      break;
    }
    out += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

// An empty string stands for an unknown position, a failed read and an empty media alike.
std::string Account::bytes(std::size_t index) const {
  if (index >= media_.size()) return {};
  std::string data(media_[index].size, '\0');
  if (!read(index, 0, data.data(), data.size())) return {};
  return data;
}

std::filesystem::path Account::sourcePath(std::size_t index) const {
  // Generated accounts have no source paths, so this gives an empty path for them.
  if (index >= media_.size() || contentIndex_[index] >= content_->sourcePaths.size()) return {};
  return content_->sourcePaths[contentIndex_[index]];
}

// The number stays with a media through all versions made from one account; a position out of
// range comes back unchanged.
std::size_t Account::contentIndex(std::size_t index) const {
  return index < contentIndex_.size() ? contentIndex_[index] : index;
}

std::string Account::md5(std::size_t index) const {
  if (index >= media_.size()) return {};
  Content& c = *content_;
  const std::size_t at = contentIndex_[index];
  // Acquire pairs with the release store below: a thread that sees true also sees the complete sum
  // and needs no lock.
  if (!c.ready[at].load(std::memory_order_acquire)) {
    std::lock_guard lock(c.md5Mutex);
    // Another thread may have finished this sum while this one waited for the lock.
    if (!c.ready[at].load(std::memory_order_relaxed)) {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
      std::uint64_t size = media_[index].size;
      // Reads in pieces of at most 256 KiB, so a large media is never held whole. An empty one
      // skips the loop and gets the MD5 of no bytes.
      const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t{1} << 18));
      std::unique_ptr<char[]> buffer(new char[std::max<std::size_t>(capacity, 1)]);  // not zeroed: all written
      for (std::uint64_t offset = 0; offset < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - offset));
        // A file of a folder that can no longer be read has no sum; it is
        // tried again at the next call.
        if (!read(index, offset, buffer.get(), n)) return {};
        EVP_DigestUpdate(ctx.get(), buffer.get(), n);
        offset += n;
      }
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx.get(), c.sums[at].data(), &length);
      // Set only after the digest is in place, since readers without the lock take it from then
      // on.
      c.ready[at].store(true, std::memory_order_release);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    hex[2 * i] = kHex[c.sums[at][i] >> 4];
    hex[2 * i + 1] = kHex[c.sums[at][i] & 15];
  }
  return hex;
}

}  // namespace pixmora::devserver
