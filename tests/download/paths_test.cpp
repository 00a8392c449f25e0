#include <gtest/gtest.h>

#include "download/directories.h"

namespace pixmora {
namespace {

TEST(Clean, KeepsOneHarmlessPathElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"Summer 2019", "Summer 2019"},
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"a/b", "a%2Fb"},
      {"Tom's file (1).jpg", "Tom%27s file %281%29.jpg"},
      {"x+y", "x%2By"},
      {"50%", "50%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"-._~", "-._~"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [name, cleaned] : cases) {
    EXPECT_EQ(directoriesRepo::Clean(name), cleaned) << name;
  }
  EXPECT_NE(directoriesRepo::Clean("a b"), directoriesRepo::Clean("a+b"));
}

TEST(RootRule, ReplacesOnlyALeadingRoot) {
  const std::string root = rootFolderName("ann@example.com");
  EXPECT_EQ(root, "Pixmora Download ann@example.com");
  const std::pair<const char*, std::string> cases[] = {
      {"root", root},
      {"root/2019/Summer", root + "/2019/Summer"},
      {"rootless/a", root + "less/a"},
      {"Archive/a", "Archive/a"},
      {"Root/a", "Root/a"},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(applyRootRule(path, root), want) << path;

  // The address is text, never a pattern or a further level.
  EXPECT_EQ(applyRootRule("root/x", rootFolderName("a$1$$b/c")), "Pixmora Download a$1$$b%2Fc/x");
  // A NUL would end the path early in every system call.
  EXPECT_EQ(rootFolderName(std::string("a\0b@c", 5)), "Pixmora Download a%00b@c");
}

TEST(JoinPath, FoldsSeparators) {
  EXPECT_EQ(joinPath("/dest", ""), "/dest");
  EXPECT_EQ(joinPath("/dest/", "a/b"), "/dest/a/b");
  EXPECT_EQ(joinPath("/dest//x/", ""), "/dest/x");
  EXPECT_EQ(joinPath("relative", "a"), "relative/a");
  EXPECT_EQ(joinPath("/", ""), "/");
}

}  // namespace
}  // namespace pixmora
