// MediaFilter: which media an export takes, by folder and by kind.
#include "download/sync/media_filter.h"

#include <gtest/gtest.h>

namespace pixmora {
namespace {

using Folder = std::vector<std::string>;

struct FilterCase {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::string only;  // "" for every kind
  Folder folder;
  bool video;
  bool kept;
};

MediaFilter make(const FilterCase& c) {
  MediaFilter filter;
  for (const auto& path : c.include) EXPECT_TRUE(filter.include(path).has_value()) << path;
  for (const auto& path : c.exclude) EXPECT_TRUE(filter.exclude(path).has_value()) << path;
  if (!c.only.empty()) {
    EXPECT_TRUE(filter.only(c.only).has_value()) << c.only;
  }
  return filter;
}

TEST(MediaFilter, KeepsWhatTheRulesSay) {
  const FilterCase cases[] = {
      // No rule: everything.
      {{}, {}, "", {}, false, true},
      {{}, {}, "", {"Trips", "2019"}, true, true},
      // A path alone takes only the media directly in that folder.
      {{}, {"Trips/2019"}, "", {"Trips", "2019"}, false, false},
      {{}, {"Trips/2019"}, "", {"Trips", "2019", "Summer"}, false, true},
      {{}, {"Trips/2019"}, "", {"Trips"}, false, true},
      {{}, {"Trips/2019"}, "", {"Trips", "2020"}, false, true},
      // "/**" takes the folder and everything below it.
      {{}, {"Trips/2019/**"}, "", {"Trips", "2019"}, false, false},
      {{}, {"Trips/2019/**"}, "", {"Trips", "2019", "Summer", "Day 1"}, false, false},
      {{}, {"Trips/2019/**"}, "", {"Trips"}, false, true},
      {{}, {"Trips/2019/**"}, "", {"Trips", "2019 old"}, false, true},
      // Names compare exactly: another letter case is another folder.
      {{}, {"Scans/**"}, "", {"scans"}, false, true},
      // A leading or trailing "/" changes nothing.
      {{}, {"/Scans/"}, "", {"Scans"}, false, false},
      // With an include, only what an include takes; the top folder's own
      // media too are then left out.
      {{"Trips/**"}, {}, "", {"Trips", "2019"}, false, true},
      {{"Trips/**"}, {}, "", {"Scans"}, false, false},
      {{"Trips/**"}, {}, "", {}, false, false},
      {{"Trips"}, {}, "", {"Trips", "2019"}, false, false},
      {{"Trips/2019", "Scans/**"}, {}, "", {"Scans", "a"}, false, true},
      // An exclude wins over an include, whichever is wider.
      {{"Trips/**"}, {"Trips/2019/**"}, "", {"Trips", "2019", "x"}, false, false},
      {{"Trips/**"}, {"Trips/2019/**"}, "", {"Trips", "2020"}, false, true},
      {{"Trips/2019"}, {"Trips/**"}, "", {"Trips", "2019"}, false, false},
      // "**" alone is everything.
      {{}, {"**"}, "", {}, false, false},
      {{}, {"**"}, "", {"a", "b"}, false, false},
      // A backslash makes the next character plain: "/" in a name, a
      // backslash, a folder called "**".
      {{}, {"AC\\/DC"}, "", {"AC/DC"}, false, false},
      {{}, {"AC\\/DC"}, "", {"AC", "DC"}, false, true},
      {{}, {"a\\\\b/**"}, "", {"a\\b", "c"}, false, false},
      {{}, {"\\*\\*"}, "", {"**"}, false, false},
      {{}, {"\\*\\*"}, "", {"x"}, false, true},
      // --only: by the media's video.
      {{}, {}, "photos", {}, false, true},
      {{}, {}, "photos", {}, true, false},
      {{}, {}, "videos", {"Trips"}, true, true},
      {{}, {}, "videos", {"Trips"}, false, false},
      // Both: the kind and the folder must both keep it.
      {{"Trips/**"}, {}, "videos", {"Trips"}, true, true},
      {{"Trips/**"}, {}, "videos", {"Trips"}, false, false},
      {{"Trips/**"}, {}, "videos", {"Scans"}, true, false},
  };
  for (const FilterCase& c : cases) {
    MediaFilter filter = make(c);
    std::string folder;
    for (const auto& name : c.folder) folder += "/" + name;
    EXPECT_EQ(filter.keepsKind(c.video) && filter.keepsFolder(c.folder), c.kept)
        << "folder " << folder << (c.video ? " video" : " photo") << " with " << filter.describe();
    // What the store keeps reads back as the same filter.
    auto read = MediaFilter::fromJson(filter.toJson());
    ASSERT_TRUE(read.has_value()) << filter.toJson();
    EXPECT_EQ(read->keepsKind(c.video) && read->keepsFolder(c.folder), c.kept) << filter.toJson();
  }
}

TEST(MediaFilter, BadPathsAndKindsAreRefusedNamingTheOption) {
  struct Bad {
    bool include;
    std::string path;
    std::string error;
  };
  const Bad cases[] = {
      {false, "", "--exclude-folder: the path is empty"},
      {true, "/", "--include-folder: the path is empty"},
      {false, "a//b", "--exclude-folder: 'a//b' holds an empty folder name"},
      {true, "a/**/b", "--include-folder: 'a/**/b': \"**\" stands only at the end, after the last \"/\""},
      {false, "a\\", "--exclude-folder: 'a\\' ends in a lone backslash"},
  };
  for (const Bad& c : cases) {
    MediaFilter filter;
    auto added = c.include ? filter.include(c.path) : filter.exclude(c.path);
    ASSERT_FALSE(added.has_value()) << c.path;
    EXPECT_EQ(added.error().message(), c.error);
    EXPECT_TRUE(filter.empty());
  }
  MediaFilter filter;
  auto only = filter.only("pictures");
  ASSERT_FALSE(only.has_value());
  EXPECT_EQ(only.error().message(), "--only: 'pictures' is neither photos nor videos");
  EXPECT_TRUE(filter.empty());
}

TEST(MediaFilter, StoredAsTypedAndToldToAPerson) {
  MediaFilter none;
  EXPECT_EQ(none.toJson(), "");
  EXPECT_EQ(none.describe(), "");
  EXPECT_TRUE(MediaFilter::fromJson("").value().empty());

  MediaFilter filter;
  ASSERT_TRUE(filter.include("Trips/**").has_value());
  ASSERT_TRUE(filter.exclude("Trips/2019").has_value());
  ASSERT_TRUE(filter.exclude("AC\\/DC/**").has_value());
  ASSERT_TRUE(filter.only("photos").has_value());
  EXPECT_EQ(filter.toJson(), R"({"include":["Trips/**"],"exclude":["Trips/2019","AC\\/DC/**"],"only":"photos"})");
  EXPECT_EQ(filter.describe(), R"(only photos, include "Trips/**", exclude "Trips/2019", exclude "AC\/DC/**")");
  auto read = MediaFilter::fromJson(filter.toJson());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, filter);

  for (const char* broken : {"[1]", R"({"include":"Trips"})", R"({"only":"pictures"})", R"({"exclude":[""]})", "{"}) {
    auto bad = MediaFilter::fromJson(broken);
    ASSERT_FALSE(bad.has_value()) << broken;
    EXPECT_TRUE(bad.error().message().starts_with("unreadable filters: ")) << bad.error().message();
  }
}

}  // namespace
}  // namespace pixmora
