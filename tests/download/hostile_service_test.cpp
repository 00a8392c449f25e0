// A broken or hostile service against the export: a listing that never
// moves on, folder chains thousands of levels deep. Each must end, cleanly,
// at a cost in proportion to what the service sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::EndpointFault;
using devserver::FaultAction;
using testing::ServiceFixture;

std::string answer200(const std::string& headers, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

class ListingTest : public ::testing::Test {
 protected:
  ListingTest() : f(testing::smallAccount(24, 7)) { f.signIn(); }

  void failMediaPage(EndpointFault fault) {
    devserver::Faults faults;
    faults.endpoints.push_back(std::move(fault));
    f.server.setFaults(faults);
  }

  ServiceFixture f;
};

TEST_F(ListingTest, APageWithoutMarkerEndsTheListingInsteadOfStartingOver) {
  struct Case {
    std::string name;
    EndpointFault fault;
  };
  const std::string page = R"([{"id":"x1","directory_id":"d0","filename":"x.jpg","size":1}])";
  const Case cases[] = {
      {"no X-End-Marker", {.endpoint = Endpoint::Media, .action = FaultAction::NoEndMarker}},
      {"an empty one",
       {.endpoint = Endpoint::Media, .action = FaultAction::Raw, .raw = answer200("X-End-Marker:\r\n", page)}},
      {"a blank one",
       {.endpoint = Endpoint::Media, .action = FaultAction::Raw, .raw = answer200("X-End-Marker:   \r\n", page)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failMediaPage(c.fault);
    f.server.clearLog();
    auto records = f.runExport();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().Stage, RunStage::Failed);
    EXPECT_EQ(records.back().Error,
              "could not download media: could not fetch media from api: the listing page has no X-End-Marker");
    // The first page, once; its media are never counted past it.
    EXPECT_EQ(f.server.countRequests(Endpoint::Media), 1u);
    for (const Status& record : records) EXPECT_LE(record.DownloadedFiles, 24) << record.describe();
  }
}

TEST_F(ListingTest, AMarkerThatComesBackEndsTheListing) {
  // The second page hands out the first page's marker again.
  const std::string page = R"([{"id":"x1","directory_id":"d0","filename":"x.jpg","size":1}])";
  failMediaPage({.endpoint = Endpoint::Media,
                 .action = FaultAction::Raw,
                 .skip = 1,
                 .raw = answer200("X-End-Marker: n&7=+\r\n", page)});
  auto records = f.runExport();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Stage, RunStage::Failed);
  EXPECT_EQ(records.back().Error,
            "could not download media: could not fetch media from api: the listing came back to marker \"n&7=+\"");
  EXPECT_LE(f.server.countRequests(Endpoint::Media), 3u);
  EXPECT_TRUE(f.exportedFiles().empty());
}

TEST_F(ListingTest, ANegativeSizeEndsTheListingNamingTheMedia) {
  const std::string page = R"([{"id":"x1","size":1},{"id":"x2","directory_id":"d0","size":-12}])";
  failMediaPage(
      {.endpoint = Endpoint::Media, .action = FaultAction::Raw, .raw = answer200("X-End-Marker: n&7=+\r\n", page)});
  auto records = f.runExport();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Error,
            "could not download media: could not fetch media from api: media \"x2\" has a negative size: -12");
}

// A chain of `depth` folders below root, each named with `nameLength`
// letters, and one media at the bottom.
devserver::Options folderChain(size_t depth, size_t nameLength) {
  devserver::Options options;
  auto& account = options.account;
  account.directories.push_back({.id = "root", .name = "root", .parentId = ""});
  std::string parent = "root";
  for (size_t level = 1; level <= depth; ++level) {
    std::string id = "c" + std::to_string(level);
    std::string name = std::to_string(level) + "-";
    name += std::string(nameLength - name.size(), 'a' + static_cast<char>(level % 26));
    account.directories.push_back({.id = id, .name = name, .parentId = parent});
    parent = id;
  }
  account.media.push_back({.id = "m1", .directoryId = parent, .filename = "deep.jpg", .size = 3});
  account.media.push_back({.id = "m2", .directoryId = "c1", .filename = "shallow.jpg", .size = 3});
  return options;
}

// The path as the service's own names give it.
std::string chainPath(const devserver::Account& account, const std::string& directoryId) {
  std::string path;
  for (const std::string& name : account.directoryNames(directoryId)) {
    if (!path.empty()) path += "/";
    path += directoriesRepo::Clean(name);
  }
  return path;
}

// Two lengths for one body, or a body of another length than listed when
// the service gives no MD5 sum: the file is refused, never kept.
TEST_F(ListingTest, DownloadsWithConflictingLengthsOrTheWrongSizeAreRefused) {
  devserver::Faults faults;
  faults.md5Absent = devserver::MediaSet::everything();
  const std::string body(100, 'x');
  faults.endpoints.push_back({.endpoint = Endpoint::Download,
                              .action = FaultAction::Raw,
                              .raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Length: 50\r\n\r\n" + body});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_FALSE(records.empty());
  // Every download is answered so: each file is refused and none is kept.
  EXPECT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, std::to_string(f.server.account().media().size()) + " files could not be downloaded");
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), f.server.account().media().size());
  std::string log = testing::readText(f.home / "test.log");
  EXPECT_NE(log.find(": conflicting Content-Length headers (100 and 50)"), std::string::npos) << log;
  for (const auto& [path, size] : f.exportedFiles()) EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
}

class DeepFoldersTest : public ::testing::Test {
 protected:
  explicit DeepFoldersTest(size_t depth = 3000) : kDepth(depth), f(folderChain(depth, 50)) { f.signIn(); }
  const size_t kDepth;
  ServiceFixture f;
};

class TenThousandFoldersTest : public DeepFoldersTest {
 protected:
  TenThousandFoldersTest() : DeepFoldersTest(10000) {}
};

TEST_F(TenThousandFoldersTest, APathTenThousandLevelsDeepIsFetchedOnceAndBuiltWhole) {
  directoriesRepo& directories = f.services->directories;
  Context ctx = Context::background();
  std::string want = chainPath(f.server.account(), "c" + std::to_string(kDepth));
  ASSERT_EQ(want.size(), 4 + kDepth * 51);

  auto deep = directories.GetPath(ctx, "c" + std::to_string(kDepth));
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  EXPECT_EQ(*deep, want);
  EXPECT_EQ(f.server.countRequests(Endpoint::Directory), kDepth + 1);

  // Every folder of the chain is known now: any of them costs no request.
  for (size_t level : {size_t{1}, kDepth / 2, kDepth}) {
    std::string id = "c" + std::to_string(level);
    auto path = directories.GetPath(ctx, id);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, chainPath(f.server.account(), id));
  }
  EXPECT_EQ(f.server.countRequests(Endpoint::Directory), kDepth + 1);
}

TEST_F(DeepFoldersTest, AnExportIntoAPathTooLongForTheFileSystemFailsCleanly) {
  auto records = f.runExport();
  ASSERT_FALSE(records.empty());
  const Status& last = records.back();
  // That file alone fails; the run goes on to its end.
  EXPECT_EQ(last.Stage, RunStage::Finished);
  EXPECT_EQ(last.Error, "1 file could not be downloaded");
  std::string log = testing::readText(f.home / "test.log");
  size_t at = log.find(": could not create directory: mkdir " + f.destination());
  ASSERT_NE(at, std::string::npos) << log.substr(0, 300);
  size_t end = log.find('\n', at);
  std::string line = log.substr(at, end - at);
  EXPECT_TRUE(line.ends_with(": File name too long")) << line.substr(line.size() > 200 ? line.size() - 200 : 0);
  // The name that failed is the first one past the limit, not the whole chain.
  EXPECT_LT(line.size(), 4096u + 200u);
}

}  // namespace
}  // namespace pixmora
