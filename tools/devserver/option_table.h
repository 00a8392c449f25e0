// OptionTable: the stand-in service's settings, each declared once for both
// ways of giving it: the command line (main.cpp registers a flag per entry
// that has one) and the scenario file (scenario.cpp reads the member
// `section.key`). An entry says how its value is written in each and puts
// the value into Options.
//
// Settings whose flag and scenario forms differ in shape are not in the
// table and are read by each side in its own way: the scenario file itself
// (--scenario), TLS (--tls-cert and --tls-key, "tls": {"cert", "key"}), size
// classes (--sizes "8x64MiB,...", "sizes": [{...}]), --plain (both
// "hard_names" and "hard_ids" off), --cut-after with --cut-media (which
// cut every media unless narrowed), endpoint faults (--fail, --mangle,
// "endpoints": [...]) and the explicit account ("directories", "media").
//
// The table is constant; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "devserver/devserver.h"

namespace pixmora::devserver {

enum class OptionKind {
  Text,      // a text; flag: as given
  Folder,    // a text; flag: an existing folder
  Whole,     // a whole number >= 0; flag: decimal digits
  Size,      // a whole number >= 0; flag: a size, "1234", "24KiB", "64M", "2GiB"
  Number,    // a number; flag: a decimal number
  Switch,    // true or false; flag: present means true
  MediaIds,  // "*" or a list of media ids; flag: "*" or ids separated by commas
};

using OptionValue = std::variant<std::string, std::uint64_t, double, bool, MediaSet>;

struct OptionSpec {
  std::string_view section;  // the scenario's object: "" (top level), "user", "account" or "faults"
  std::string_view key;      // its member
  std::string_view flag;     // "--files"; empty: the scenario file only
  std::string_view help;     // the flag's help text
  OptionKind kind;
  // Whole and Size: the values allowed, and what is wrong with others.
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::string_view outOfRange = {};
  std::string_view env = {};  // an environment variable that gives the flag
  void (*apply)(Options& options, const OptionValue& value) = nullptr;
};

std::span<const OptionSpec> optionTable();

// What is wrong with `value` for `spec` ("at most 65535"), or nothing.
std::optional<std::string> checkOption(const OptionSpec& spec, const OptionValue& value);

// The value of a flag, from its text; an error text when it is not one.
std::expected<OptionValue, std::string> parseFlagValue(const OptionSpec& spec, const std::string& text);

// "1234", "24KiB", "64M", "2GiB": binary multiples.
std::optional<std::uint64_t> parseSize(std::string_view text);

// "*" for every media, else ids separated by commas.
MediaSet parseIdList(std::string_view text);

}  // namespace pixmora::devserver
