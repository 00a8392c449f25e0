// Readable names: files and folders carry the names the service gives them,
// in any script, with only what cannot stand in a name escaped; an export
// made when every byte beyond ASCII was escaped is renamed in place to
// those names, with nothing downloaded again.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using testing::md5Of;
using testing::ServiceFixture;
namespace fs = std::filesystem;

devserver::Media photo(std::string id, std::string directory, std::string name) {
  return devserver::Media{.id = std::move(id), .directoryId = std::move(directory), .filename = std::move(name)};
}

// Names in several scripts, with "%" and "/", in files and folders; and
// three media whose names meet: "IMG (t3).jpg" is a name of the service
// that reads like the tag t3's second "IMG.jpg" would get.
devserver::Options account() {
  devserver::Options options;
  options.pageSize = 5;
  options.account.directories = {{.id = "d0", .name = "root", .parentId = ""},
                                 {.id = "d1", .name = "写真", .parentId = "d0"},
                                 {.id = "d2", .name = "Фото/архив", .parentId = "d0"},
                                 {.id = "d3", .name = "Été 100%", .parentId = "d1"},
                                 {.id = "d4", .name = "Ünïcødé 目录", .parentId = "d0"}};
  options.account.media = {
      photo("1", "d0", "写真.jpg"),      photo("2", "d0", "Фото.jpg"), photo("3", "d0", "Été.jpg"),
      photo("4", "d0", "🎉.jpg"),        photo("5", "d0", "100%.jpg"), photo("6", "d0", "a/b.jpg"),
      photo("7", "d4", "Ünïcødé.jpg"),   photo("8", "d2", "x.jpg"),    photo("9", "d3", "plain.jpg"),
      photo("t1", "d0", "IMG (t3).jpg"), photo("t2", "d0", "IMG.jpg"), photo("t3", "d0", "IMG.jpg")};
  for (auto& media : options.account.media) media.size = 1000 + media.id.size() * 10 + media.id.back();
  return options;
}

// The names as exports of earlier versions wrote them: every byte but ASCII
// letters, digits, "-._~" and space escaped, "." and ".." as "%2E" and
// "%2E%2E".
std::string oldClean(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == ' ') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

class ReadableNamesTest : public ::testing::Test {
 protected:
  ReadableNamesTest() { f.signIn(); }

  RunSummary exportAll() {
    f.server.clearLog();
    auto records = f.runExport();
    EXPECT_FALSE(records.empty());
    if (!records.empty()) {
      EXPECT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
      EXPECT_EQ(records.back().Error, "");
    }
    return f.db->GetLastRun().value().value_or(RunSummary{});
  }

  fs::path root() const { return f.rootFolder(); }
  std::string rootName() const { return root().filename().string(); }

  std::size_t indexOf(const std::string& id) const { return *f.server.account().findMedia(id); }

  // The files below the destination are exactly these (below the root
  // folder), each holding its media's bytes.
  void expectFiles(const std::map<std::string, std::string>& mediaByPath) {
    std::map<std::string, std::uintmax_t> want;
    for (const auto& [path, id] : mediaByPath) {
      want[rootName() + "/" + path] = f.server.account().media()[indexOf(id)].size;
    }
    ASSERT_EQ(f.exportedFiles(), want);
    for (const auto& [path, id] : mediaByPath) {
      EXPECT_EQ(md5Of(root() / path), f.server.account().md5(indexOf(id))) << path << " should hold media " << id;
    }
  }

  std::string recordedPath(const std::string& id) {
    auto recorded = f.db->GetMediaPath(id);
    return recorded && *recorded ? (*recorded)->Path : "";
  }

  // A verification finds every file where it belongs, and nothing else.
  void expectVerified() {
    Verifier verifier(*f.db, f.services->directories, f.services->api);
    auto totals = verifier.run(f.mainCtx, f.destination(), {.finding = [&](const VerifyFinding& finding) {
                                 EXPECT_EQ(finding.kind, VerifyFinding::Kind::Verified) << finding.path;
                               }});
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    EXPECT_TRUE(totals->ok());
    EXPECT_EQ(totals->verified, 12);
    EXPECT_EQ(totals->leftovers, 0);
  }

  ServiceFixture f{account()};
};

TEST_F(ReadableNamesTest, FilesAndFoldersCarryTheNamesOfTheService) {
  RunSummary run = exportAll();
  EXPECT_EQ(run.ExportedFiles, 12);
  expectFiles({{"写真.jpg", "1"},
               {"Фото.jpg", "2"},
               {"Été.jpg", "3"},
               {"🎉.jpg", "4"},
               {"100%25.jpg", "5"},
               {"a%2Fb.jpg", "6"},
               {"Ünïcødé 目录/Ünïcødé.jpg", "7"},
               {"Фото%2Fархив/x.jpg", "8"},
               {"写真/Été 100%25/plain.jpg", "9"},
               // The service's "IMG (t3).jpg" came first: t3's tag gives way.
               {"IMG (t3).jpg", "t1"},
               {"IMG.jpg", "t2"},
               {"IMG (t3 2).jpg", "t3"}});
  EXPECT_EQ(recordedPath("7"), rootName() + "/Ünïcødé 目录/Ünïcødé.jpg");
  expectVerified();

  // The same names again, with nothing fetched or moved.
  run = exportAll();
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  EXPECT_EQ(run.PresentFiles, 12);
  EXPECT_EQ(run.MovedFiles, 0);
}

TEST_F(ReadableNamesTest, AnExportWithTheEscapedNamesOfEarlierVersionsIsRenamedInPlace) {
  // The folder of the problem as earlier versions wrote it.
  ASSERT_EQ(oldClean("Ünïcødé 目录"), "%C3%9Cn%C3%AFc%C3%B8d%C3%A9 %E7%9B%AE%E5%BD%95");
  // The export as an earlier version left it: each file at its escaped
  // path, holding its bytes, and that path recorded. Its only clash was
  // the two "IMG.jpg", the later one tagged; "IMG (t3).jpg" was escaped.
  const std::map<std::string, std::string> oldPaths = {
      {"1", oldClean("写真.jpg")},
      {"2", oldClean("Фото.jpg")},
      {"3", oldClean("Été.jpg")},
      {"4", oldClean("🎉.jpg")},
      {"5", oldClean("100%.jpg")},
      {"6", oldClean("a/b.jpg")},
      {"7", oldClean("Ünïcødé 目录") + "/" + oldClean("Ünïcødé.jpg")},
      {"8", oldClean("Фото/архив") + "/x.jpg"},
      {"9", oldClean("写真") + "/" + oldClean("Été 100%") + "/plain.jpg"},
      {"t1", "IMG %28t3%29.jpg"},
      {"t2", "IMG.jpg"},
      {"t3", "IMG (t3).jpg"},
  };
  // Its queue: the listing it exported.
  auto listing = f.db->BeginListing();
  ASSERT_TRUE(listing.has_value());
  for (const auto& [id, path] : oldPaths) {
    const devserver::Media& media = f.server.account().media()[indexOf(id)];
    ASSERT_TRUE(listing
                    ->InsertMedia(Media{.ID = id,
                                        .DirectoryID = media.directoryId,
                                        .Filename = media.filename,
                                        .Size = static_cast<int64_t>(media.size),
                                        .DownloadURL = "",
                                        .PlaybackURL = "",
                                        .MD5Sum = f.server.account().md5(indexOf(id))})
                    .has_value());
  }
  ASSERT_TRUE(listing->Commit().has_value());
  for (const auto& [id, path] : oldPaths) {
    fs::create_directories((root() / path).parent_path());
    std::ofstream(root() / path, std::ios::binary) << f.server.account().bytes(indexOf(id));
    ASSERT_TRUE(f.db->SetMediaPath(id, rootName() + "/" + path).has_value());
  }
  ASSERT_TRUE(fs::exists(root() / "%C3%9Cn%C3%AFc%C3%B8d%C3%A9 %E7%9B%AE%E5%BD%95/%C3%9Cn%C3%AFc%C3%B8d%C3%A9.jpg"));
  // Before the next export renames them, a verification finds each file
  // where it lies, none missing and none left over.
  expectVerified();

  RunSummary run = exportAll();
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  // The renames count as moves on disk; the names both versions give stay.
  EXPECT_EQ(run.MovedFiles, 8);
  EXPECT_EQ(run.PresentFiles, 4);
  EXPECT_EQ(run.ExportedFiles, 0);
  expectFiles({{"写真.jpg", "1"},
               {"Фото.jpg", "2"},
               {"Été.jpg", "3"},
               {"🎉.jpg", "4"},
               {"100%25.jpg", "5"},
               {"a%2Fb.jpg", "6"},
               {"Ünïcødé 目录/Ünïcødé.jpg", "7"},
               {"Фото%2Fархив/x.jpg", "8"},
               {"写真/Été 100%25/plain.jpg", "9"},
               // t3 keeps the tagged name it had; t1's readable name is
               // t3's, so t1 is tagged in its turn.
               {"IMG (t3) (t1).jpg", "t1"},
               {"IMG.jpg", "t2"},
               {"IMG (t3).jpg", "t3"}});
  // The emptied escaped folders went, the nested one too.
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_EQ(entry.path().filename().string().find("%C3"), std::string::npos) << entry.path();
    EXPECT_EQ(entry.path().filename().string().find("%E5"), std::string::npos) << entry.path();
    EXPECT_EQ(entry.path().filename().string().find("%D0"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(root() / oldClean("写真")));
  EXPECT_EQ(recordedPath("9"), rootName() + "/写真/Été 100%25/plain.jpg");
  expectVerified();

  // Nothing left to rename.
  run = exportAll();
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  EXPECT_EQ(run.MovedFiles, 0);
  EXPECT_EQ(run.PresentFiles, 12);
}

// On a destination that folds case (FAT, exFAT), names that differ only in
// the case of letters beyond ASCII are one name there, and what those file
// systems refuse is escaped; elsewhere every name stays as it is.
TEST(FatNames, CaseBeyondAsciiAndRefusedCharactersOnlyWhereTheFileSystemNeedsIt) {
  devserver::Options options;
  options.pageSize = 10;
  options.account.directories = {{.id = "d0", .name = "root", .parentId = ""},
                                 {.id = "d1", .name = "Фото: 2024?", .parentId = "d0"}};
  options.account.media = {photo("1", "d0", "ÉTÉ.jpg"),  photo("2", "d0", "été.jpg"), photo("3", "d0", "ΦΩΤΟ.jpg"),
                           photo("4", "d0", "φωτο.jpg"), photo("5", "d1", "a:b.jpg"), photo("6", "d0", "写真.jpg")};
  for (auto& media : options.account.media) media.size = 3000 + media.id.back();
  ServiceFixture f(options);
  f.signIn();
  const std::string root = f.rootFolder().filename().string() + "/";
  struct Case {
    bool foldsCase;
    std::map<std::string, std::string> mediaByPath;
  };
  const Case cases[] = {
      {false,
       {{"ÉTÉ.jpg", "1"},
        {"été.jpg", "2"},
        {"ΦΩΤΟ.jpg", "3"},
        {"φωτο.jpg", "4"},
        {"Фото: 2024?/a:b.jpg", "5"},
        {"写真.jpg", "6"}}},
      {true,
       {{"ÉTÉ.jpg", "1"},
        {"été (2).jpg", "2"},
        {"ΦΩΤΟ.jpg", "3"},
        {"φωτο (4).jpg", "4"},
        {"Фото%3A 2024%3F/a%3Ab.jpg", "5"},
        {"写真.jpg", "6"}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(f.destination());
    fs::create_directories(f.destination());
    ASSERT_TRUE(f.db->DeleteMediaPaths(std::vector<std::string>{"1", "2", "3", "4", "5", "6"}).has_value());
    f.manager->setCaseProbe([folds = c.foldsCase](const std::string&) -> Result<bool> { return folds; });
    auto records = f.runExport();
    ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
    std::map<std::string, std::uintmax_t> want;
    for (const auto& [path, id] : c.mediaByPath) want[root + path] = 3000 + id.back();
    EXPECT_EQ(f.exportedFiles(), want) << "folds case: " << c.foldsCase;
  }
}

// A name of the service that ends as a file being received does is no
// other file's partial file: each media keeps its own bytes.
TEST(PartialLookAlike, ANameEndingInThePartialSuffixKeepsAFileOfItsOwn) {
  devserver::Options options;
  options.pageSize = 10;
  options.account.directories = {{.id = "d0", .name = "root", .parentId = ""}};
  options.account.media = {photo("p1", "d0", "x.jpg+partial"), photo("p2", "d0", "x.jpg"),
                           photo("p3", "d0", "y.jpg+PARTIAL"), photo("p4", "d0", "y.jpg")};
  for (auto& media : options.account.media) media.size = 2000 + media.id.back();
  ServiceFixture f(options);
  f.signIn();
  auto records = f.runExport(ExportOptions{.transfers = 1});
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "");
  const std::string root = f.rootFolder().filename().string() + "/";
  const std::map<std::string, std::string> want = {
      {"x.jpg%2Bpartial", "p1"}, {"x.jpg", "p2"}, {"y.jpg%2BPARTIAL", "p3"}, {"y.jpg", "p4"}};
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& [name, id] : want) sizes[root + name] = 2000 + id.back();
  EXPECT_EQ(f.exportedFiles(), sizes);
  for (const auto& [name, id] : want) {
    EXPECT_EQ(md5Of(f.rootFolder() / name), f.server.account().md5(*f.server.account().findMedia(id))) << name;
  }
}

}  // namespace
}  // namespace pixmora
