// File names of the export: what a queue row's file is called in its folder.
//
// The name is the media's cleaned file name (directoriesRepo::Clean: it reads
// as the service gives it, with only what cannot stand in a name escaped),
// or its cleaned id when that is empty. A name too long for the file system
// (with room for the "+partial" suffix a file wears while it is received) is
// cut at a whole character and tagged " (ID)" before its extension, so it is
// both short enough and still unique. A name that another row or a folder
// took first in the same place gets the same tag. On a destination that
// folds letter case (FAT, exFAT), what those file systems refuse is escaped
// as well (fatSafeName).
// Pure functions: the export and its verification name files the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pixmora {

// Marks a file still being received. No cleaned name ends so (Clean escapes
// the "+" of such an ending), so this name can never be an exported file's.
inline constexpr std::string_view kPartialSuffix = "+partial";
// The longest name (in bytes) that common Linux file systems take.
inline constexpr std::size_t kMaxNameBytes = 255;

// The file's name before any clash is settled: cleaned, never empty, and
// short enough to wear kPartialSuffix. With `forFat`, for a destination
// that refuses what FAT refuses, made safe for it (fatSafeName) before the
// length is judged.
std::string exportFileName(std::string_view filename, std::string_view id, bool forFat = false);

// A cleaned name as FAT and exFAT take it: they refuse the characters
// " * : < > ? \ | and drop a trailing "." or " " (which would make "x." and
// "x" one file), so each of those characters and that last character are
// escaped ("%3A", "%2E", "%20"); any other name stays as it is. Escaped
// names never meet: every "%" of a cleaned name starts an escape.
std::string fatSafeName(std::string_view name);
// The same for each element of a relative path ("a./b:c" as "a%2E/b%3Ac").
std::string fatSafePath(std::string_view path);

// A folder's name: cleaned, and when that is longer than a name may be (on
// FAT, once made safe for it), cut at a whole character and tagged " (ID)"
// with the folder's id, the same way every time, so that a later run finds
// the same folder.
std::string exportFolderName(std::string_view name, std::string_view id);

// "IMG_1.jpg" as "IMG_1 (ID).jpg", cut if need be so that it stays short
// enough. A name of the service may read like that too ("IMG_1 (7).jpg"),
// so a tag may be taken: the next `attempt` gives "IMG_1 (ID 2).jpg", and
// so on, each a name of its own.
std::string taggedFileName(std::string_view name, std::string_view id, int attempt = 1);

// The key two names share when a file system that ignores letter case
// would take them for one: the lower case of ASCII letters and of the
// letters of Latin-1, Latin Extended-A, Latin Extended Additional, Greek,
// Cyrillic and Armenian, and of fullwidth Latin letters, by their simple
// one-to-one mappings. Letters of other scripts, which exFAT's case table
// also folds, are rare in names and compared as they are.
std::string foldCase(std::string_view path);

}  // namespace pixmora
