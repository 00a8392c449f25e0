// The free-space check: the comparison and its message, the mount point
// named in it, and runs onto a destination too small for them (a tmpfs of
// a set size, mounted as root; skipped without root).
#include "download/disk/free_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using testing::ServiceFixture;
namespace fs = std::filesystem;

struct ShortfallCase {
  int64_t needed;
  int64_t available;
  std::optional<std::string> message;
};

class SpaceShortfallTest : public ::testing::TestWithParam<ShortfallCase> {};

TEST_P(SpaceShortfallTest, TellsWhatDoesNotFit) {
  const ShortfallCase& c = GetParam();
  auto shortfall = spaceShortfall(c.needed, c.available, "/media/usb");
  ASSERT_EQ(shortfall.has_value(), c.message.has_value());
  if (!shortfall) return;
  EXPECT_EQ(shortfall->message(), *c.message);
  EXPECT_TRUE(is(*shortfall, ErrNotEnoughSpace));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpaceShortfallTest,
    ::testing::Values(ShortfallCase{0, 0, std::nullopt}, ShortfallCase{1000, 1000, std::nullopt},
                      ShortfallCase{1000, 5'000'000'000, std::nullopt},
                      ShortfallCase{1001, 1000, "not enough free space: needs 1.00 kB, 1.00 kB free on /media/usb"},
                      ShortfallCase{120'400'000'000, 80'100'000'000,
                                    "not enough free space: needs 120 GB, 80.1 GB free on /media/usb"},
                      ShortfallCase{1'572'864, 0, "not enough free space: needs 1.57 MB, 0 B free on /media/usb"},
                      ShortfallCase{5, -4096, "not enough free space: needs 5 B, 0 B free on /media/usb"}));

TEST(MountPointTest, FindsTheDevicesMountPointHoldingThePath) {
  // A system disk, a USB drive mounted twice (the second time bind-mounted
  // deeper), and a name with a space, as mountinfo escapes it.
  const std::string mountinfo =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "40 22 8:17 / /media/usb rw,nosuid shared:30 - vfat /dev/sdb1 rw\n"
      "41 22 8:17 /photos /home/me/Photos\\040Backup rw shared:31 - vfat /dev/sdb1 rw\n"
      "42 40 8:17 / /media/usb/inner rw shared:32 - vfat /dev/sdb1 rw\n";
  EXPECT_EQ(mountPointIn(mountinfo, 8, 17, "/media/usb/export"), "/media/usb");
  EXPECT_EQ(mountPointIn(mountinfo, 8, 17, "/media/usb/inner/x"), "/media/usb/inner");
  EXPECT_EQ(mountPointIn(mountinfo, 8, 17, "/home/me/Photos Backup/x"), "/home/me/Photos Backup");
  // Reached by a path no mount point of the device holds (a symlink): the first.
  EXPECT_EQ(mountPointIn(mountinfo, 8, 17, "/home/me/link"), "/media/usb");
  EXPECT_EQ(mountPointIn(mountinfo, 8, 2, "/home/me/out"), "/");
  EXPECT_EQ(mountPointIn(mountinfo, 8, 3, "/home/me/out"), std::nullopt);
  EXPECT_EQ(mountPointIn("", 8, 2, "/"), std::nullopt);
}

// A tmpfs of `size` mounted on the fixture's destination, unmounted (lazily)
// when this goes.
class SmallDrive {
 public:
  SmallDrive(std::string at, const std::string& size) : at_(std::move(at)) {
    mounted_ = ::mount("pixmora-test", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallDrive() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;
  bool mounted() const { return mounted_; }
  std::string error() const { return std::strerror(error_); }

 private:
  std::string at_;
  bool mounted_ = false;
  int error_ = 0;
};

int64_t freeOn(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

TEST(FreeBytesTest, TellsTheRoomOfTheDestinationsFileSystemAndWhereItIsMounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs";
  testing::TempDir dir;
  SmallDrive drive(dir.path().string(), "1m");
  ASSERT_TRUE(drive.mounted()) << drive.error();
  auto destination = Destination::open(dir.path().string(), "the export");
  ASSERT_TRUE(destination.has_value()) << destination.error().message();
  auto room = freeBytes(*destination);
  ASSERT_TRUE(room.has_value()) << room.error().message();
  EXPECT_EQ(*room, 1 << 20);
  EXPECT_EQ(mountPointOf(*destination), dir.path().string());
  auto check = checkFreeSpace(*destination, (1 << 20) + 1);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(), "not enough free space: needs 1.05 MB, 1.05 MB free on " + dir.path().string());
  EXPECT_TRUE(checkFreeSpace(*destination, 1 << 20).has_value());
}

class SmallDestinationTest : public ::testing::Test {
 protected:
  // Four files of 200 KiB (800 KiB) for a drive of 1 MiB, or of 512 KiB
  // (2 MiB) for a drive too small for them.
  explicit SmallDestinationTest(uint64_t size = 200 << 10) : f(testing::fixedSizeAccount(4, size)) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs";
    ASSERT_TRUE(drive.mounted()) << drive.error();
    f.signIn();
  }

  ServiceFixture f;
  SmallDrive drive{f.destination(), "1m"};
};

class TooSmallDestinationTest : public SmallDestinationTest {
 protected:
  TooSmallDestinationTest() : SmallDestinationTest(512 << 10) {}
};

TEST_F(TooSmallDestinationTest, TheRunEndsAtOnceDownloadingNothing) {
  auto records = f.runExport();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(),
            (Status{.Stage = RunStage::Failed,
                    .Error = "not enough free space: needs 2.10 MB, 1.05 MB free on " + f.destination()}));
  EXPECT_EQ(f.server.countRequests(devserver::Endpoint::Download), 0u);
  EXPECT_TRUE(f.exportedFiles().empty());
}

TEST_F(SmallDestinationTest, FilesAlreadyThereAreNotCountedAgain) {
  // Two of the four files on disk from an export made with another store
  // (no recorded paths): 400 KiB to fetch, 624 KiB free. Counted again,
  // the 800 KiB of all four would not fit.
  const auto& media = f.server.account().media();
  for (size_t i = 0; i < 2; ++i) {
    fs::path file = fs::path(f.destination()) / f.expectedPath(media[i]);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << std::string(media[i].size, 'x');
  }
  ASSERT_LT(freeOn(f.destination()), 800 << 10);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().DownloadedFiles, 4);
  EXPECT_EQ(f.server.countRequests(devserver::Endpoint::Download), 2u);
}

TEST_F(SmallDestinationTest, AFullDiskMidRunEndsItWithWhatItStillNeeds) {
  // Slow downloads, one at a time: the drive is filled by another program
  // once the first file is counted.
  devserver::Faults faults;
  faults.rateLimit = 256 * 1024;
  f.server.setFaults(faults);
  fs::path filler = fs::path(f.destination()) / "filler";
  auto stream = f.manager->Start(f.destination(), ExportOptions{.transfers = 1});
  ASSERT_NE(stream, nullptr);
  std::vector<Status> records;
  bool filled = false;
  while (auto record = stream->take()) {
    records.push_back(*record);
    if (!filled && record->Stage == RunStage::Downloading && record->DownloadedFiles > 0) {
      int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      std::string block(4096, 'f');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
      filled = true;
    }
  }
  ASSERT_TRUE(filled);
  // What the run still needs: the media not on disk whole (it leaves no
  // partial file behind), against what the drive has left.
  int64_t needed = 0;
  const auto& media = f.server.account().media();
  auto files = f.exportedFiles();
  for (const auto& m : media) {
    auto found = files.find(f.expectedPath(m));
    if (found == files.end() || found->second != m.size) needed += static_cast<int64_t>(m.size);
  }
  for (const auto& [path, size] : files) EXPECT_FALSE(path.ends_with("+partial")) << path;
  ASSERT_GT(needed, 0);
  EXPECT_EQ(records.back(), (Status{.Stage = RunStage::Failed,
                                    .Error = "not enough free space: needs " + formatBytes(needed) + ", " +
                                             formatBytes(freeOn(f.destination())) + " free on " + f.destination()}));
  // Ended by the first file that met the full disk, not failing the rest one after another.
  EXPECT_EQ(f.db->GetLastRun()->value().FailedFiles, 0);
}

}  // namespace
}  // namespace pixmora
