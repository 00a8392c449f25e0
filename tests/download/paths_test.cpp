/*
 * Checks the naming rules an export relies on, from a single path element up to whole paths, by
 * comparing results with literal expected strings. Clean turns a name into one element, and the
 * file and folder names build on that form, so lengths are counted after escaping. A name that is
 * too long is cut and given its id in brackets as a tag, before the extension if there is one.
 * Nothing here touches the disk, and no test depends on another.
 */
#include <gtest/gtest.h>

#include "download/directories.h"
#include "download/file_names.h"

namespace pixmora {
namespace {

// "." and ".." are escaped because as whole names they mean the current and parent folder; "..."
// is an ordinary name and stays. "%" is escaped too, so a literal "%2F" cannot pass for an escaped
// slash.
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
  // The space stays and the plus becomes "%2B", so the two names cannot meet in one file.
  EXPECT_NE(directoriesRepo::Clean("a b"), directoriesRepo::Clean("a+b"));
}

// The match is case-sensitive and looks at the leading letters, not at a whole element:
// "rootless/a" changes, "Root/a" does not.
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

// Trailing and doubled slashes go, but a lone "/" must survive, or the file system's root would
// become an empty path.
TEST(JoinPath, FoldsSeparators) {
  EXPECT_EQ(joinPath("/dest", ""), "/dest");
  EXPECT_EQ(joinPath("/dest/", "a/b"), "/dest/a/b");
  EXPECT_EQ(joinPath("/dest//x/", ""), "/dest/x");
  EXPECT_EQ(joinPath("relative", "a"), "relative/a");
  EXPECT_EQ(joinPath("/", ""), "/");
}

TEST(ExportFileName, ShortEnoughForThePartialSuffixCutAtAWholeCharacter) {
  std::string japanese;
  for (int i = 0; i < 6; ++i) japanese += "家族旅行の写真";
  // 42 characters of 3 bytes become 378 bytes here, 9 per character. " (j1)" and ".jpg" leave 238
  // of 247 bytes, so 26 characters (234 bytes) fit.
  const std::string cleaned = directoriesRepo::Clean(japanese);
  const std::string longAscii(300, 'a');
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"IMG_1.JPG", "9"}, "IMG_1.JPG"},
      {{"", "m/1"}, "m%2F1"},
      {{japanese + ".jpg", "j1"}, cleaned.substr(0, 26 * 9) + " (j1).jpg"},
      {{longAscii + ".jpeg", "x"}, std::string(247 - 4 - 5, 'a') + " (x).jpeg"},
      // An "extension" this long is part of the name.
      {{"a." + longAscii, "x"}, ("a." + longAscii).substr(0, 247 - 4) + " (x)"},
      {{std::string(247, 'b'), "x"}, std::string(247, 'b')},
      {{std::string(248, 'b'), "x"}, std::string(247 - 4, 'b') + " (x)"},
  };
  for (const auto& [input, want] : cases) {
    std::string name = exportFileName(input.first, input.second);
    EXPECT_EQ(name, want) << input.first;
    EXPECT_LE(name.size() + kPartialSuffix.size(), kMaxNameBytes);
  }
  // Never inside an escape or a character: each cut of a long name of
  // 1-, 2-, 3- and 4-byte characters still decodes to whole characters.
  for (const char* character : {"a", "\xC3\xA9", "\xE5\xAE\xB6", "\xF0\x9F\x93\xB7"}) {
    // With "a", counts up to 242 stay whole and 249 onwards are cut. The other characters come to
    // at least 360 bytes once cleaned, so each count cuts them.
    for (int count = 60; count < 300; count += 7) {
      std::string text;
      for (int i = 0; i < count; ++i) text += character;
      std::string name = exportFileName(text, "id");
      // An uncut name has no tag, so all of it is the stem.
      std::string stem = name.substr(0, name.find(" (id)") == std::string::npos ? name.size() : name.find(" (id)"));
      EXPECT_EQ(stem.size() % directoriesRepo::Clean(character).size(), 0u) << character << " x" << count;
      EXPECT_LE(name.size(), 247u);
    }
  }
}

TEST(ExportFolderName, CutWithinTheLimitAtAWholeCharacterWithTheFoldersId) {
  std::string japanese;
  for (int i = 0; i < 30; ++i) japanese += "\xE5\xAE\xB6";  // 270 bytes once cleaned
  const std::string cleaned = directoriesRepo::Clean(japanese);
  // Folders may use the full 255 bytes, as they need no room for the partial suffix.
  EXPECT_EQ(exportFolderName("Summer 2019", "d1"), "Summer 2019");
  EXPECT_EQ(exportFolderName(std::string(255, 'a'), "d1"), std::string(255, 'a'));
  EXPECT_EQ(exportFolderName(std::string(256, 'a'), "d1"), std::string(250, 'a') + " (d1)");
  // 250 bytes of room: 27 whole characters of 9 cleaned bytes each.
  EXPECT_EQ(exportFolderName(japanese, "d/7"), cleaned.substr(0, 27 * 9) + " (d%2F7)");
  // The same every time.
  EXPECT_EQ(exportFolderName(japanese, "d/7"), exportFolderName(japanese, "d/7"));
}

TEST(ExportFileName, ATrailingDotOrSpaceIsEscapedWhenAsked) {
  // Escaping the dot makes 249 bytes, over the 247 allowed, so the name is cut to 242 letters plus
  // the 5-byte tag.
  const std::string longName = std::string(246, 'a') + ".";
  struct Case {
    std::string filename;
    std::string plain;
    std::string kept;
  };
  const Case cases[] = {
      {"x.", "x.", "x%2E"},
      {"x ", "x ", "x%20"},
      {"x. .", "x. .", "x. %2E"},
      {"IMG.jpg", "IMG.jpg", "IMG.jpg"},
      {".", "%2E", "%2E"},
      {"..", "%2E%2E", "%2E%2E"},
      {"...", "...", "..%2E"},
      {" ", " ", "%20"},
      {"", "id", "id"},
      // 247 bytes fit; escaped, the ending makes it too long to wear "+partial".
      {longName, longName, std::string(247 - 5, 'a') + " (id)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exportFileName(c.filename, "id"), c.plain) << c.filename;
    std::string kept = exportFileName(c.filename, "id", true);
    EXPECT_EQ(kept, c.kept) << c.filename;
    EXPECT_LE(kept.size() + kPartialSuffix.size(), kMaxNameBytes);
  }
  // Each element's ending is treated separately, not just the end of the path.
  EXPECT_EQ(keptEndings("Trip./2019 /a"), "Trip%2E/2019%20/a");
  EXPECT_EQ(keptEndings(""), "");
}

TEST(ExportFileName, TagsAndCaseFolding) {
  EXPECT_EQ(taggedFileName("IMG_1.jpg", "42"), "IMG_1 (42).jpg");
  EXPECT_EQ(taggedFileName("c", "6"), "c (6)");
  // A leading dot starts no extension, so the tag goes at the end.
  EXPECT_EQ(taggedFileName(".hidden", "6"), ".hidden (6)");
  EXPECT_EQ(foldCase("Root/IMG_1.JPG%C3%A9"), "root/img_1.jpg%c3%a9");
}

}  // namespace
}  // namespace pixmora
