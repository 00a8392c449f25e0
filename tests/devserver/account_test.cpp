// Accounts of the stand-in service: generated, from a folder, from a scenario.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support.h"
#include "support/temp_dir.h"

namespace pixmora::devserver::testing {
namespace {

namespace fs = std::filesystem;

// Unwraps the result of Account::make. A refused recipe becomes a test failure with its message,
// and null is returned; error() is evaluated just in that case.
std::shared_ptr<const Account> make(const AccountRecipe& recipe) {
  auto account = Account::make(recipe);
  EXPECT_TRUE(account.has_value()) << account.error();
  return account ? *account : nullptr;
}

TEST(GeneratedAccount, IsTheSameForTheSameSeedAndDiffersForAnother) {
  AccountRecipe recipe;
  recipe.generate.files = 60;
  // Both come from one recipe before its seed changes, so a and b must agree, while c differs from
  // them in the seed alone and still has 60 files to compare by index.
  auto a = make(recipe), b = make(recipe);
  recipe.generate.seed = 2;
  auto c = make(recipe);
  ASSERT_EQ(a->media().size(), 60u);
  for (std::size_t i = 0; i < 60; ++i) {
    EXPECT_EQ(a->media()[i].filename, b->media()[i].filename);
    EXPECT_EQ(a->media()[i].size, b->media()[i].size);
    EXPECT_EQ(a->md5(i), b->md5(i));
  }
  int differing = 0;
  for (std::size_t i = 0; i < 60; ++i) differing += a->media()[i].size != c->media()[i].size;
  EXPECT_GT(differing, 30);
  // Files of the same size still hold different bytes.
  AccountRecipe sameSize;
  sameSize.generate.sizes = {{.count = 2, .minBytes = 500, .maxBytes = 500}};
  auto twins = make(sameSize);
  EXPECT_NE(twins->md5(0), twins->md5(1));
}

TEST(GeneratedAccount, BytesAreTheSameReadInAnyPieces) {
  AccountRecipe recipe;
  recipe.generate.sizes = {{.count = 2, .minBytes = 3 << 20, .maxBytes = 3 << 20}};
  auto account = make(recipe);
  const std::string whole = account->bytes(1);
  ASSERT_EQ(whole.size(), 3u << 20);
  EXPECT_EQ(md5Hex(whole), account->md5(1));
  EXPECT_NE(whole, account->bytes(0));
  // Offsets and lengths sit around boundaries: the first byte, starts that are no multiple of 8,
  // exactly 1 MiB, a piece from 3 bytes before the 1 MiB mark to 8 past it, and the last 9 bytes.
  for (auto [offset, length] : {std::pair<std::size_t, std::size_t>{0, 1},
                                {3, 13},
                                {7, 8},
                                {1 << 20, 5},
                                {(1 << 20) - 3, 11},
                                {(3 << 20) - 9, 9}}) {
    std::string piece(length, '\0');
    ASSERT_TRUE(account->read(1, offset, piece.data(), length));
    EXPECT_EQ(piece, whole.substr(offset, length)) << offset;
  }
  char byte = 0;
  EXPECT_FALSE(account->read(1, 3 << 20, &byte, 1));
}

TEST(GeneratedAccount, BytesDoNotRepeatAlongALargeFile) {
  // A transfer resumed from a wrong offset, or from one cut to 32 bits, must
  // not find the same bytes there.
  AccountRecipe recipe;
  recipe.directories = {{.id = "d0", .name = "root", .parentId = ""}};
  // 4608 MiB is 4.5 GiB, more than 2^32 bytes, so the farthest piece below still lies inside the
  // file. The 64-bit operand is needed because 4608 << 20 does not fit a 32-bit int.
  recipe.media = {{.id = "1", .directoryId = "d0", .filename = "long.mp4", .size = std::uint64_t{4608} << 20}};
  auto account = make(recipe);
  auto at = [&](std::uint64_t offset) {
    std::string piece(64, '\0');
    EXPECT_TRUE(account->read(0, offset, piece.data(), piece.size())) << offset;
    return piece;
  };
  const std::uint64_t x = 12345;
  // An offset cut to 32 bits would turn x + 2^32 back into x. A set merges equal strings, so four
  // entries prove that the four pieces differ from one another.
  const std::set<std::string> pieces = {at(x), at(x + (1 << 20)), at(x + (3 << 20)), at(x + (std::uint64_t{1} << 32))};
  EXPECT_EQ(pieces.size(), 4u);
}

TEST(GeneratedAccount, FollowsTheSizeClassesDirectoriesAndDepth) {
  AccountRecipe recipe;
  recipe.generate.sizes = {{.count = 3, .minBytes = 1000, .maxBytes = 1000},
                           {.count = 2, .minBytes = 10, .maxBytes = 20}};
  recipe.generate.hardNames = false;
  recipe.generate.hardIds = false;
  auto classes = make(recipe);
  std::multiset<std::uint64_t> sizes;
  for (const Media& m : classes->media()) sizes.insert(m.size);
  // The class of two files over 10 to 20 yields both ends of its range, and the sum is 3 * 1000 +
  // 10 + 20 = 3030.
  EXPECT_EQ(sizes, (std::multiset<std::uint64_t>{10, 20, 1000, 1000, 1000}));
  EXPECT_EQ(classes->totalBytes(), 3030u);

  AccountRecipe tree;
  tree.generate.files = 300;
  tree.generate.dirs = 40;
  tree.generate.depth = 2;
  auto account = make(tree);
  // The 40 directories asked for are added to the top one, hence 41. Depth counts levels below it,
  // so with depth 2 a chain of names has at most 3 entries: "root" and two more.
  ASSERT_EQ(account->directories().size(), 41u);
  std::map<std::string, int> filesIn;
  for (const Media& m : account->media()) {
    ++filesIn[m.directoryId];
    std::vector<std::string> names = account->directoryNames(m.directoryId);
    ASSERT_FALSE(names.empty()) << m.directoryId;
    EXPECT_LE(names.size(), 3u);
    EXPECT_EQ(names.front(), "root");
  }
  EXPECT_EQ(filesIn.size(), 41u);  // every directory holds a file
  // hardIds is left at its default here, unlike in the first recipe; some directory id must then
  // hold a slash, which a client has to escape to put the id in a URL path.
  bool slashInId = false;
  for (const Directory& d : account->directories()) slashInId = slashInId || d.id.find('/') != std::string::npos;
  EXPECT_TRUE(slashInId);

  tree.generate.depth = 0;
  EXPECT_EQ(make(tree)->directories().size(), 1u);
}

TEST(GeneratedAccount, ALargeAccountIsCheapUntilAsked) {
  AccountRecipe recipe;
  recipe.generate.files = 100'000;
  recipe.generate.dirs = 500;
  recipe.generate.depth = 4;
  auto account = make(recipe);
  ASSERT_EQ(account->media().size(), 100'000u);
  // Ids count from 1 and indexes from 0, so the last of 100,000 media has the index 99,999 and the
  // next id is unknown.
  EXPECT_EQ(account->findMedia("100000"), 99'999u);
  EXPECT_EQ(account->findMedia("100001"), std::nullopt);
  EXPECT_EQ(md5Hex(account->bytes(99'999)), account->md5(99'999));
}

TEST(FolderAccount, MirrorsFoldersAndFilesAndServesTheirBytes) {
  pixmora::testing::TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "empty");
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the server reads the folder.
  std::ofstream(dir / "top.jpg") << "top of the tree";
  std::ofstream(dir / "a/clip.MP4") << "moving picture";
  std::ofstream(dir / "a/b/photo 1.jpg") << std::string(200'000, 'p');
  fs::create_symlink(dir / "top.jpg", dir / "link.jpg");

  Options options;
  options.account.fromDir = dir.path();
  options.clientSecret = kSecret;
  Server server(options);
  ASSERT_TRUE(server.start().has_value());
  const Account& account = server.account();
  // Three, not four: the symbolic link is left out. The ids used in the URLs below are index + 1,
  // so /files/3 is media()[2].
  ASSERT_EQ(account.media().size(), 3u);
  EXPECT_EQ(account.media()[0].filename, "top.jpg");
  EXPECT_EQ(account.media()[1].filename, "clip.MP4");
  EXPECT_TRUE(account.media()[1].video);
  EXPECT_EQ(account.media()[2].filename, "photo 1.jpg");
  EXPECT_EQ(account.directoryNames(account.media()[2].directoryId), (std::vector<std::string>{"root", "a", "b"}));
  EXPECT_EQ(account.directories().size(), 4u);
  EXPECT_EQ(account.md5(2), md5Hex(std::string(200'000, 'p')));

  httplib::Client http(server.baseUrl());
  httplib::Headers auth = {{"Authorization", "Bearer " + server.issueTokens().accessToken}};
  auto big = http.Get("/files/3", auth);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, std::string(200'000, 'p'));
  EXPECT_EQ(http.Get("/files/1", auth)->body, "top of the tree");
  // The account was built at start, so the file keeps its id; its bytes are looked for on disk at
  // the time of the request, which now ends in 404.
  fs::remove(dir / "top.jpg");
  EXPECT_EQ(http.Get("/files/1", auth)->status, 404);
}

TEST(Scenario, GivesAnExplicitAccountUserAndFaults) {
  auto options = parseScenario(R"({
    "account": {
      "directories": [{"id": "top", "name": "rootless", "parent_id": ""},
                      {"id": "e", "name": "", "parent_id": "top"}],
      "media": [{"id": "10", "directory_id": "e", "filename": "x.jpg", "size": 5},
                {"id": "9", "directory_id": "top", "filename": "y.mp4", "size": 0, "video": true}]},
    "page_size": 1,
    "user": {"id": "u1", "email": "a/b$1@example.com"},
    "client_secret": "s",
    "faults": {"missing": ["9"]}})");
  ASSERT_TRUE(options.has_value()) << options.error();
  Server server(*options);
  ASSERT_TRUE(server.start().has_value());
  EXPECT_EQ(server.account().directoryNames("e"), (std::vector<std::string>{"rootless", ""}));
  EXPECT_EQ(server.account().findMedia("9"), 1u);
  EXPECT_EQ(server.email(), "a/b$1@example.com");
  httplib::Client http(server.baseUrl());
  httplib::Headers auth = {{"Authorization", "Bearer " + server.issueTokens().accessToken}};
  auto first = http.Get("/media;user=u1", auth);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(json::parse(first->body).size(), 1u);
  // The page holds one item because page_size is 1, while X-Total counts the whole account,
  // including the media that the faults make missing.
  EXPECT_EQ(first->get_header_value("X-Total"), "2");
  EXPECT_EQ(http.Get("/files/9", auth)->status, 404);
  EXPECT_EQ(http.Get("/files/10", auth)->body.size(), 5u);
}

TEST(Scenario, RefusesWhatItCannotUse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"acount": {}})", "scenario: unknown member \"acount\""},
      {R"({"account": {"files": "many"}})", "account.files: expected a whole number >= 0"},
      {R"({"account": {"media": [{"size": 1}]}})", "account.media[]: \"id\" is missing"},
      {R"({"page_size": 0})", "scenario.page_size: at least 1"},
      {R"({"user": {"name": "x"}})", "scenario.user: unknown member \"name\""},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parseScenario(text).error(), message) << text;

  auto twice = parseScenario(R"({"account": {"media": [{"id": "1"}, {"id": "1"}]}})");
  // The parser accepts two media with one id; the clash is found when start() builds the account.
  // The folder below is likewise checked at start.
  ASSERT_TRUE(twice.has_value());
  Server duplicate(*twice);
  EXPECT_EQ(duplicate.start().error(), "two media with the id 1");
  Options missing;
  missing.account.fromDir = "/nonexistent/folder";
  Server nowhere(missing);
  EXPECT_EQ(nowhere.start().error(), "not a folder: /nonexistent/folder");
}

}  // namespace
}  // namespace pixmora::devserver::testing
