// What a finished export leaves on disk when the machine fails it: a power
// cut right after "finished" (an ext4 image on a loop device, stopped with
// EXT4_IOC_SHUTDOWN), and a drive unplugged mid-run (a tmpfs unmounted
// lazily). Both need root to mount, and skip without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using testing::md5Of;
using testing::ServiceFixture;
using testing::TempDir;
namespace fs = std::filesystem;

// Stops an ext4 file system at once, as a power cut would: nothing more of
// its journal reaches the disk.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, __u32);  // EXT4_IOC_SHUTDOWN
constexpr __u32 kShutdownNoLogFlush = 2;                        // EXT4_GOING_FLAGS_NOLOGFLUSH

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file system mounted at `at`, unmounted (lazily, whatever holds it) when
// this goes; a loop device set up by `mount -o loop` goes with it.
class Mounted {
 public:
  explicit Mounted(std::string at) : at_(std::move(at)) {}
  ~Mounted() { unmount(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool unmount() { return std::exchange(mounted_, false) && ::umount2(at_.c_str(), MNT_DETACH) == 0; }
  void mounted() { mounted_ = true; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Path below the destination -> MD5 of every file there.
std::map<std::string, std::string> sumsBelow(const std::string& dir) {
  std::map<std::string, std::string> sums;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) sums[fs::relative(entry.path(), dir).string()] = md5Of(entry.path());
  }
  return sums;
}

// Small files are flushed in batches for the whole file system, large ones
// each on its own: an account of each kind.
class PowerCutTest : public ::testing::TestWithParam<devserver::Options> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts an ext4 image on a loop device";
    if (!run("command -v mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
  }
};

INSTANTIATE_TEST_SUITE_P(SmallAndLargeFiles, PowerCutTest,
                         ::testing::Values(testing::smallAccount(40), testing::fixedSizeAccount(3, 20 << 20)));

TEST_P(PowerCutTest, EveryFileAFinishedRunCountedIsThereAfterThePowerCut) {
  ServiceFixture f(GetParam());
  f.signIn();
  TempDir disk;
  std::string image = (disk / "drive.img").string(), mountPoint = f.destination();
  ASSERT_TRUE(run("truncate -s 128M '" + image + "' && mkfs.ext4 -q -F '" + image + "'"));
  Mounted drive(mountPoint);
  auto mount = [&] {
    ASSERT_TRUE(run("mount -o loop '" + image + "' '" + mountPoint + "'"));
    drive.mounted();
  };
  mount();

  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  const auto& account = f.server.account();
  ASSERT_EQ(records.back().DownloadedFiles, static_cast<int64_t>(account.media().size()));
  // What the run counted, as the page cache shows it: every media's bytes.
  auto counted = sumsBelow(mountPoint);
  std::multiset<std::string> want, got;
  for (size_t i = 0; i < account.media().size(); ++i) want.insert(account.md5(i));
  for (const auto& [path, sum] : counted) got.insert(sum);
  ASSERT_EQ(got, want);

  {
    int root = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    __u32 flags = kShutdownNoLogFlush;
    int stopped = ::ioctl(root, kExt4Shutdown, &flags);
    ::close(root);
    ASSERT_EQ(stopped, 0) << std::strerror(errno);
  }
  ASSERT_TRUE(drive.unmount());
  mount();
  EXPECT_EQ(sumsBelow(mountPoint), counted);
}

class UnpluggedDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs";
    f.signIn();
    ASSERT_EQ(::mount("pixmora-test", f.destination().c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    drive.mounted();
  }

  std::string changedMessage(const std::string& work) const {
    return "the destination " + f.destination() + " is no longer the folder " + work +
           " started in (was the drive removed?)";
  }

  ServiceFixture f;
  Mounted drive{f.destination()};
};

TEST_F(UnpluggedDriveTest, AnExportEndsAndWritesNothingIntoTheBareMountPoint) {
  devserver::Faults faults;
  faults.rateLimit = 256 * 1024;
  f.server.setFaults(faults);
  auto stream = f.manager->Start(f.destination());
  std::vector<Status> records;
  bool unplugged = false;
  while (auto record = stream->take()) {
    records.push_back(*record);
    if (!unplugged && record->Stage == RunStage::Downloading && record->DownloadedFiles > 0) {
      unplugged = drive.unmount();
      ASSERT_TRUE(unplugged);
    }
  }
  ASSERT_TRUE(unplugged);
  ASSERT_LT(records.back().DownloadedFiles, static_cast<int64_t>(f.server.account().media().size()));
  EXPECT_EQ(records.back(),
            (Status{.Stage = RunStage::Failed, .Error = "failed to download: " + changedMessage("the export")}));
  EXPECT_TRUE(fs::is_empty(f.destination())) << "written on the disk below the mount point";
}

TEST_F(UnpluggedDriveTest, VerifyRefusesToGoOn) {
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  Verifier verifier(*f.db, f.services->directories, f.services->api, 1);
  size_t findings = 0;
  Verifier::Callbacks callbacks{.finding = [&](const VerifyFinding&) {
    if (findings++ == 0) {
      ASSERT_TRUE(drive.unmount());
    }
  }};
  auto totals = verifier.run(f.mainCtx, f.destination(), callbacks);
  ASSERT_FALSE(totals.has_value());
  EXPECT_EQ(totals.error().message(), changedMessage("the verification"));
  EXPECT_TRUE(fs::is_empty(f.destination()));
}

}  // namespace
}  // namespace pixmora
