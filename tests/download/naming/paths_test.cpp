#include <gtest/gtest.h>

#include "common/text.h"
#include "download/naming/directories.h"
#include "download/naming/file_names.h"

namespace pixmora {
namespace {

TEST(Clean, KeepsOneHarmlessPathElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"Summer 2019", "Summer 2019"},
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"a/b", "a%2Fb"},
      {"Tom's file (1).jpg", "Tom's file (1).jpg"},
      {"x+y", "x+y"},
      {"50%", "50%25"},
      {"\xC3\xA9", "\xC3\xA9"},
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

// Well-formed UTF-8 reads as it is; each class of what cannot stand in a
// name is escaped, byte by byte, as "%XX".
TEST(Clean, KeepsReadableNamesAndEscapesOnlyWhatCannotStand) {
  const std::pair<std::string, std::string> cases[] = {
      // Scripts and symbols stay.
      {"写真.jpg", "写真.jpg"},
      {"Фото.jpg", "Фото.jpg"},
      {"Été.jpg", "Été.jpg"},
      {"🎉.jpg", "🎉.jpg"},
      {"Ünïcødé 目录", "Ünïcødé 目录"},
      {"a:b?*<>|\\\"c", "a:b?*<>|\\\"c"},  // refused by FAT only: fatSafeName
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},    // U+00A0 is no control
      // "/" and "%".
      {"a/b.jpg", "a%2Fb.jpg"},
      {"100%.jpg", "100%25.jpg"},
      {"%C3%A9", "%25C3%25A9"},
      // NUL, C0 controls, DEL, C1 controls (U+0080, U+0085, U+009F).
      {std::string("a\0b", 3), "a%00b"},
      {"tab\there\n", "tab%09here%0A"},
      {"del\x7F", "del%7F"},
      {"\xC2\x80\xC2\x85\xC2\x9F", "%C2%80%C2%85%C2%9F"},
      // Invisible and direction-changing format characters, so that no name
      // shows as another: U+202E, U+200B, U+200F, U+2066, U+2069, U+FEFF,
      // U+061C, U+2060, U+2064; their neighbours U+200A, U+2010, U+2065 stay.
      {"rtl\u202Egpj.exe", "rtl%E2%80%AEgpj.exe"},
      {"a\u200Bb\u200Fc", "a%E2%80%8Bb%E2%80%8Fc"},
      {"\u2066x\u2069", "%E2%81%A6x%E2%81%A9"},
      {"\uFEFFbom", "%EF%BB%BFbom"},
      {"\u061C\u2060\u2064", "%D8%9C%E2%81%A0%E2%81%A4"},
      {"\u200A\u2010\u2065", "\u200A\u2010\u2065"},
      // Invalid UTF-8, each bad byte alone: a stray continuation byte, a
      // sequence cut short, an overlong form, a surrogate, past U+10FFFF,
      // bytes that never occur; what follows a bad byte is read afresh.
      {"a\x80"
       "b",
       "a%80b"},
      {"\xC3", "%C3"},
      {"\xE5\xAE.jpg", "%E5%AE.jpg"},
      {"\xC3(\xC3\xA9", "%C3(\xC3\xA9"},
      {"\xC0\xAF", "%C0%AF"},
      {"\xE0\x80\xAF", "%E0%80%AF"},
      {"\xED\xA0\x80", "%ED%A0%80"},
      {"\xF4\x90\x80\x80", "%F4%90%80%80"},
      {"\xFE\xFF", "%FE%FF"},
      // "." and ".." as whole names only.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {".hidden", ".hidden"},
      // A name ending as a file being received does.
      {"x.jpg+partial", "x.jpg%2Bpartial"},
      {"x+PARTIAL", "x%2BPARTIAL"},
      {"+partial", "%2Bpartial"},
      {"x+partial.jpg", "x+partial.jpg"},
  };
  for (const auto& [name, cleaned] : cases) {
    EXPECT_EQ(directoriesRepo::Clean(name), cleaned) << name;
    // Every escape stands for a byte of the name: it decodes back.
    EXPECT_EQ(percentDecoded(cleaned), name) << cleaned;
  }
}

// A name that reads like an escape never meets the name it would escape.
TEST(Clean, AnEscapedLookAlikeKeepsANameOfItsOwn) {
  const std::pair<std::string, std::string> pairs[] = {
      {"é.jpg", "%C3%A9.jpg"}, {"a/b.jpg", "a%2Fb.jpg"}, {"x.", "x%2E"}, {".", "%2E"}, {"a:b", "a%3Ab"}};
  for (const auto& [name, lookAlike] : pairs) {
    EXPECT_NE(directoriesRepo::Clean(name), directoriesRepo::Clean(lookAlike)) << name;
    EXPECT_NE(exportFileName(name, "1"), exportFileName(lookAlike, "2")) << name;
    EXPECT_NE(exportFileName(name, "1", true), exportFileName(lookAlike, "2", true)) << name;
    EXPECT_NE(exportFolderName(name, "1"), exportFolderName(lookAlike, "2")) << name;
  }
}

// The same name comes out the same every time, whatever came before.
TEST(Clean, IsStable) {
  const std::string names[] = {"写真.jpg",
                               "a\x80"
                               "b",
                               "100%.jpg", std::string(300, 'x') + "\xF0\x9F\x8E\x89.jpg"};
  for (const std::string& name : names) {
    std::string first = exportFileName(name, "7");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(directoriesRepo::Clean(name), directoriesRepo::Clean(name));
      EXPECT_EQ(exportFileName(name, "7"), first);
      EXPECT_EQ(exportFolderName(name, "7"), exportFolderName(name, "7"));
    }
  }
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

TEST(ExportFileName, ShortEnoughForThePartialSuffixCutAtAWholeCharacter) {
  std::string japanese;
  for (int i = 0; i < 12; ++i) japanese += "家族旅行の写真";  // 252 bytes
  const std::string longAscii(300, 'a');
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"IMG_1.JPG", "9"}, "IMG_1.JPG"},
      {{"", "m/1"}, "m%2F1"},
      // 247 - " (j1)" - ".jpg": 238 bytes of room, 79 whole characters.
      {{japanese + ".jpg", "j1"}, japanese.substr(0, 79 * 3) + " (j1).jpg"},
      {{longAscii + ".jpeg", "x"}, std::string(247 - 4 - 5, 'a') + " (x).jpeg"},
      // An "extension" this long is part of the name.
      {{"a." + longAscii, "x"}, ("a." + longAscii).substr(0, 247 - 4) + " (x)"},
      {{std::string(247, 'b'), "x"}, std::string(247, 'b')},
      {{std::string(248, 'b'), "x"}, std::string(247 - 4, 'b') + " (x)"},
      // Escapes count with their three bytes and are never split: 243
      // bytes of room end inside the 81st "%25", which goes.
      {{"a" + std::string(300, '%'), "x"},
       [] {
         std::string escaped = "a";
         for (int i = 0; i < 80; ++i) escaped += "%25";
         return escaped + " (x)";
       }()},
  };
  for (const auto& [input, want] : cases) {
    std::string name = exportFileName(input.first, input.second);
    EXPECT_EQ(name, want) << input.first;
    EXPECT_LE(name.size() + kPartialSuffix.size(), kMaxNameBytes);
  }
  // Never inside an escape or a character: each cut of a long name of
  // 1-, 2-, 3- and 4-byte characters, as they are or escaped (a C1
  // control), still decodes to whole characters.
  for (const char* character : {"a", "\xC3\xA9", "\xE5\xAE\xB6", "\xF0\x9F\x93\xB7", "\xC2\x85", "%"}) {
    for (int count = 60; count < 300; count += 7) {
      std::string text;
      for (int i = 0; i < count; ++i) text += character;
      std::string name = exportFileName(text, "id");
      std::string stem = name.substr(0, name.find(" (id)") == std::string::npos ? name.size() : name.find(" (id)"));
      EXPECT_EQ(stem.size() % directoriesRepo::Clean(character).size(), 0u) << character << " x" << count;
      EXPECT_LE(name.size(), 247u);
    }
  }
}

TEST(ExportFolderName, CutWithinTheLimitAtAWholeCharacterWithTheFoldersId) {
  std::string japanese;
  for (int i = 0; i < 90; ++i) japanese += "\xE5\xAE\xB6";  // 270 bytes
  EXPECT_EQ(exportFolderName("Summer 2019", "d1"), "Summer 2019");
  EXPECT_EQ(exportFolderName(std::string(255, 'a'), "d1"), std::string(255, 'a'));
  EXPECT_EQ(exportFolderName(std::string(256, 'a'), "d1"), std::string(250, 'a') + " (d1)");
  // 247 bytes of room: 82 whole characters of 3 bytes each.
  EXPECT_EQ(exportFolderName(japanese, "d/7"), japanese.substr(0, 82 * 3) + " (d%2F7)");
  // The same every time.
  EXPECT_EQ(exportFolderName(japanese, "d/7"), exportFolderName(japanese, "d/7"));
  // 250 bytes of room would end inside a 4-byte character: the cut goes
  // before it.
  std::string emoji = std::string(249, 'e');
  for (int i = 0; i < 3; ++i) emoji += "\xF0\x9F\x8E\x89";  // the first character at bytes 249 to 252
  EXPECT_EQ(exportFolderName(emoji, "d1"), std::string(249, 'e') + " (d1)");
  std::string tight = std::string(247, 'e') + "\xF0\x9F\x8E\x89" + std::string(10, 'e');
  // 250 bytes of room end inside the character at 247 to 250.
  EXPECT_EQ(exportFolderName(tight, "d1"), std::string(247, 'e') + " (d1)");
  // The length counts the escapes FAT needs: the name fits every destination.
  EXPECT_EQ(exportFolderName(std::string(252, 'a') + ":", "d1"), std::string(252, 'a') + ":");
  EXPECT_EQ(exportFolderName(std::string(250, 'a') + "::::", "d1"), std::string(250, 'a') + " (d1)");
  EXPECT_EQ(exportFolderName(std::string(248, 'a') + ":" + std::string(10, 'b'), "d1"),
            std::string(248, 'a') + " (d1)");
  EXPECT_EQ(exportFolderName(std::string(246, 'a') + ":" + std::string(10, 'b'), "d1"),
            std::string(246, 'a') + ":b (d1)");
  EXPECT_LE(fatSafeName(exportFolderName(std::string(200, 'a') + std::string(60, '?'), "d1")).size(), kMaxNameBytes);
  std::string fits = std::string(246, 'e') + "\xF0\x9F\x8E\x89" + std::string(10, 'e');
  EXPECT_EQ(exportFolderName(fits, "d1"), std::string(246, 'e') + "\xF0\x9F\x8E\x89" + " (d1)");
}

TEST(ExportFileName, WhatFatRefusesOrDropsIsEscapedWhenAsked) {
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
      // What FAT and exFAT refuse, anywhere in the name.
      {"a:b.jpg", "a:b.jpg", "a%3Ab.jpg"},
      {"\"*:<>?\\|", "\"*:<>?\\|", "%22%2A%3A%3C%3E%3F%5C%7C"},
      {"写真?.jpg", "写真?.jpg", "写真%3F.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exportFileName(c.filename, "id"), c.plain) << c.filename;
    std::string kept = exportFileName(c.filename, "id", true);
    // Whole, it decodes back to the name.
    if (kept.find(" (id)") == std::string::npos) {
      EXPECT_EQ(percentDecoded(kept), c.filename.empty() ? "id" : c.filename) << kept;
    }
    EXPECT_EQ(kept, c.kept) << c.filename;
    EXPECT_LE(kept.size() + kPartialSuffix.size(), kMaxNameBytes);
  }
  EXPECT_EQ(fatSafePath("Trip./2019 /a"), "Trip%2E/2019%20/a");
  EXPECT_EQ(fatSafePath("a:b/c?"), "a%3Ab/c%3F");
  EXPECT_EQ(fatSafePath(""), "");
}

TEST(ExportFileName, TagsAndCaseFolding) {
  EXPECT_EQ(taggedFileName("IMG_1.jpg", "42"), "IMG_1 (42).jpg");
  EXPECT_EQ(taggedFileName("c", "6"), "c (6)");
  EXPECT_EQ(taggedFileName(".hidden", "6"), ".hidden (6)");
  // A tag taken by a name of the service gives way to the next.
  EXPECT_EQ(taggedFileName("IMG_1.jpg", "42", 2), "IMG_1 (42 2).jpg");
  EXPECT_EQ(taggedFileName("IMG_1.jpg", "42", 3), "IMG_1 (42 3).jpg");
  // Ids are the service's text: what FAT refuses is escaped in a tag
  // everywhere, since a tag is added to a name already made safe for it.
  EXPECT_EQ(taggedFileName("IMG_1.jpg", "a:b/c(d)"), "IMG_1 (a%3Ab%2Fc(d)).jpg");
  EXPECT_EQ(exportFolderName(std::string(300, 'f'), "a?b"), std::string(247, 'f') + " (a%3Fb)");
  EXPECT_EQ(foldCase("Root/IMG_1.JPG%C3%A9"), "root/img_1.jpg%c3%a9");
  // Beyond ASCII: the letters of the common alphabets fold, others stay.
  const std::pair<std::string, std::string> folded[] = {
      {"ÉTÉ.JPG", "été.jpg"},
      {"ÀÖØÞ×", "àöøþ×"},
      {"ŁÓDŹ ŻÓŁW ĲŸ", "łódź żółw ĳÿ"},
      {"ΦΩΤΟ ΆΈΌΏ ς", "φωτο άέόώ σ"},
      {"ФОТО ЁЖ ЄЇ Ґ", "фото ёж єї ґ"},
      {"ԱՐԵՎ", "արեվ"},
      {"ẠẸỊ ẞ", "ạẹị ß"},
      {"ＡＢＣ", "ａｂｃ"},
      {"写真🎉", "写真🎉"},
      {"é ф ω", "é ф ω"},
  };
  for (const auto& [name, key] : folded) {
    EXPECT_EQ(foldCase(name), key) << name;
    EXPECT_EQ(foldCase(key), key) << key;
  }
}

}  // namespace
}  // namespace pixmora
