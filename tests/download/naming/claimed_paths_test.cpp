// The names one run gave out, both while they fit in memory and once they
// have spilled to disk: the same answers either way.
#include "download/naming/claimed_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace pixmora {
namespace {

// Claims of a media's file, another media's and a folder's on fresh paths
// named after `prefix`.
void expectClaimsHoldTheirOwner(ClaimedPaths& claimed, const std::string& prefix) {
  SCOPED_TRACE(prefix);
  const std::string file = prefix + "/IMG_1.jpg";
  const std::string folder = prefix + "/Album";
  struct Claim {
    std::string path;
    std::string owner;
    bool granted;
  };
  const Claim claims[] = {
      {file, "m1", true},     // new
      {file, "m1", true},     // again, for the same media
      {file, "m2", false},    // another media's
      {file, "", false},      // a folder where a file is
      {folder, "", true},     // a new folder
      {folder, "", false},    // a folder is never met again
      {folder, "m1", false},  // nor taken by a file
  };
  for (const Claim& c : claims) {
    auto granted = claimed.claim(c.path, c.owner);
    ASSERT_TRUE(granted.has_value()) << granted.error().message();
    EXPECT_EQ(*granted, c.granted) << c.path << " for '" << c.owner << "'";
  }
}

TEST(ClaimedPaths, EachPathHasOneOwnerInMemoryAndBeyondIt) {
  auto claimed = ClaimedPaths::open();
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  expectClaimsHoldTheirOwner(*claimed, "early");
  // Fill the table in memory, and go on past it onto disk.
  for (size_t i = 0; i < ClaimedPaths::kClaimsInMemory + 1000; ++i) {
    auto granted = claimed->claim("filler/" + std::to_string(i), "f" + std::to_string(i));
    ASSERT_TRUE(granted.has_value() && *granted) << i;
  }
  expectClaimsHoldTheirOwner(*claimed, "late");
  // What was claimed in memory stays claimed, whatever went to disk since.
  EXPECT_EQ(claimed->claim("early/IMG_1.jpg", "m2"), false);
  EXPECT_EQ(claimed->claim("early/IMG_1.jpg", "m1"), true);
  EXPECT_EQ(claimed->claim("filler/7", "f7"), true);
  EXPECT_EQ(claimed->claim("filler/7", "f8"), false);
  EXPECT_EQ(claimed->claim("filler/" + std::to_string(ClaimedPaths::kClaimsInMemory + 500), "x"), false);
}

}  // namespace
}  // namespace pixmora
