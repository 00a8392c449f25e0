// File names of the export: what a queue row's file is called in its folder.
//
// The name is the media's cleaned file name (directoriesRepo::Clean), or its
// cleaned id when that is empty. A name too long for the file system (with
// room for the "+partial" suffix a file wears while it is received) is cut at
// a whole character and tagged " (ID)" before its extension, so it is both
// short enough and still unique. A name that another row or a folder took
// first in the same place gets the same tag. On a destination that folds
// letter case (FAT, exFAT), a name's trailing "." or " " is escaped as well.
// Pure functions: the export and its verification name files the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pixmora {

// Marks a file still being received. Cleaned names never hold a "+", so
// this name can never be an exported file's.
inline constexpr std::string_view kPartialSuffix = "+partial";
// The longest name (in bytes) that common Linux file systems take.
inline constexpr std::size_t kMaxNameBytes = 255;

// The file's name before any clash is settled: cleaned, never empty, and
// short enough to wear kPartialSuffix. With `keepEnding`, for a destination
// that drops a trailing "." or " " (keptEnding), that ending is escaped too.
std::string exportFileName(std::string_view filename, std::string_view id, bool keepEnding = false);

// A cleaned name as FAT and exFAT keep it: they drop a trailing "." or " ",
// which would make "x." and "x" one file, so that last character is
// escaped ("%2E", "%20"); any other name stays as it is. Escaped names never
// meet: a cleaned name holds no bare "%".
std::string keptEnding(std::string_view name);
// The same for each element of a relative path ("a./b " as "a%2E/b%20").
std::string keptEndings(std::string_view path);

// A folder's name: cleaned, and when that is longer than a name may be, cut
// at a whole character and tagged " (ID)" with the folder's id, the same
// way every time, so that a later run finds the same folder.
std::string exportFolderName(std::string_view name, std::string_view id);

// "IMG_1.jpg" as "IMG_1 (ID).jpg", cut if need be so that it stays short
// enough. Cleaned names never hold "(", so this can only meet another such
// name, and ids are unique.
std::string taggedFileName(std::string_view name, std::string_view id);

// The key two names share when a file system that ignores letter case
// would take them for one: ASCII lower case (cleaned names are ASCII).
std::string foldCase(std::string_view path);

}  // namespace pixmora
