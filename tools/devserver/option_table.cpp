/*
 * Maps named options to fields of Options through one table, and turns command-line text into
 * typed values. A value passes through three steps in order: parseFlagValue picks the variant
 * alternative from the row's kind, checkOption tests the row's bounds, and the row's apply
 * function stores it. The kind and the apply function of a row must agree on the alternative,
 * because apply reads it with std::get. The table is never modified, and the functions keep no
 * state between calls.
 */
#include "devserver/option_table.h"

#include <cctype>
#include <charconv>
#include <filesystem>

namespace pixmora::devserver {

namespace {

// These accessors throw std::bad_variant_access when the value holds another alternative, so a row
// whose kind does not match its lambda fails when it is applied, not when it is compiled.
const std::string& text(const OptionValue& v) { return std::get<std::string>(v); }
// Serves both Whole and Size, which parse to the same 64-bit type.
std::uint64_t whole(const OptionValue& v) { return std::get<std::uint64_t>(v); }
bool on(const OptionValue& v) { return std::get<bool>(v); }
const MediaSet& ids(const OptionValue& v) { return std::get<MediaSet>(v); }

// As an inclusive upper bound this can never be exceeded, so it switches the upper test off. A row
// with a tighter bound also needs its outOfRange text, as checkOption reports exactly that.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Captureless lambdas, so that the table is constant data.
const OptionSpec kOptions[] = {
    {"",
     "host",
     "--host",
     "Address to listen on (default 127.0.0.1)",
     OptionKind::Text,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.host = text(v); }},
    {"",
     "port",
     "--port",
     "Port to listen on, 0 for a free one (default 0)",
     OptionKind::Whole,
     0,
     65535,
     "at most 65535",
     {},
     [](Options& o, const OptionValue& v) { o.port = static_cast<int>(whole(v)); }},
    {"",
     "public_host",
     "--public-host",
     "Host name clients reach it by, in the URLs it hands out (default: --host)",
     OptionKind::Text,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.publicHost = text(v); }},
    {"account",
     "files",
     "--files",
     "Number of generated media (default 100)",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.files = whole(v); }},
    {"account",
     "dirs",
     "--dirs",
     "Number of generated directories below root (default 10)",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.dirs = whole(v); }},
    {"account",
     "depth",
     "--depth",
     "Deepest directory level below root (default 3)",
     OptionKind::Whole,
     0,
     1000,
     "at most 1000",
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.depth = static_cast<std::uint32_t>(whole(v)); }},
    {"account",
     "seed",
     "--seed",
     "Seed of names, sizes and bytes (default 1)",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.seed = whole(v); }},
    {"account",
     "min_size",
     "--min-size",
     "Smallest generated file (default 0)",
     OptionKind::Size,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.minSize = whole(v); }},
    {"account",
     "max_size",
     "--max-size",
     "Largest generated file (default 256KiB)",
     OptionKind::Size,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.maxSize = whole(v); }},
    {"account",
     "video_fraction",
     "--video-fraction",
     "Share of videos (default 0.1)",
     OptionKind::Number,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.videoFraction = std::get<double>(v); }},
    {"account",
     "hard_names",
     "",
     "",
     OptionKind::Switch,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.hardNames = on(v); }},
    {"account",
     "hard_ids",
     "",
     "",
     OptionKind::Switch,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.generate.hardIds = on(v); }},
    {"account",
     "from_dir",
     "--from-dir",
     "Serve this folder as the account",
     OptionKind::Folder,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.account.fromDir = text(v); }},
    {"",
     "page_size",
     "--page-size",
     "Media per listing page (default 100)",
     OptionKind::Whole,
     1,
     kNoLimit,
     "at least 1",
     {},
     [](Options& o, const OptionValue& v) { o.pageSize = whole(v); }},
    {"",
     "client_id",
     "",
     "",
     OptionKind::Text,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.clientId = text(v); }},
    {"",
     "client_secret",
     "--client-secret",
     "OAuth client secret the token endpoint expects (default: random per run)",
     OptionKind::Text,
     0,
     kNoLimit,
     {},
     "PIXMORA_CLIENT_SECRET",
     [](Options& o, const OptionValue& v) { o.clientSecret = text(v); }},
    {"user",
     "id",
     "--user-id",
     "The account's user id",
     OptionKind::Text,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.userId = text(v); }},
    {"user",
     "email",
     "--email",
     "The account's e-mail address",
     OptionKind::Text,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.email = text(v); }},
    {"",
     "threads",
     "--threads",
     "Worker threads, i.e. connections served at once (default 64)",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.threads = whole(v); }},
    {"",
     "log_limit",
     "",
     "",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.logLimit = whole(v); }},

    {"faults",
     "deny_authorization",
     "--deny-authorization",
     "The user refuses: redirect with error=access_denied",
     OptionKind::Switch,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.denyAuthorization = on(v); }},
    {"faults",
     "token_max_uses",
     "--token-max-uses",
     "Access tokens answer 401 after N requests",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.tokenMaxUses = whole(v); }},
    {"faults",
     "token_lifetime_ms",
     "--token-lifetime-ms",
     "Access tokens answer 401 after this long",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.tokenLifetime = std::chrono::milliseconds(whole(v)); }},
    {"faults",
     "refuse_refresh",
     "--refuse-refresh",
     "Refresh grants are refused",
     OptionKind::Switch,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.refuseRefresh = on(v); }},
    {"faults",
     "refuse_refresh_status",
     "--refuse-refresh-status",
     "Status of a refused refresh (400)",
     OptionKind::Whole,
     100,
     599,
     "not an HTTP status",
     {},
     [](Options& o, const OptionValue& v) { o.faults.refuseRefreshStatus = static_cast<int>(whole(v)); }},
    {"faults",
     "missing",
     "--missing",
     "Media ids (comma list, or *) whose downloads answer 404",
     OptionKind::MediaIds,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.missing = ids(v); }},
    {"faults",
     "md5_wrong",
     "--md5-wrong",
     "Media ids listed with a wrong md5sum",
     OptionKind::MediaIds,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.md5Wrong = ids(v); }},
    {"faults",
     "md5_upper",
     "--md5-upper",
     "Media ids listed with an upper-case md5sum",
     OptionKind::MediaIds,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.md5Upper = ids(v); }},
    {"faults",
     "md5_absent",
     "--md5-absent",
     "Media ids listed without md5sum",
     OptionKind::MediaIds,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.md5Absent = ids(v); }},
    {"faults",
     "size_wrong",
     "",
     "",
     OptionKind::MediaIds,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.sizeWrong = ids(v); }},
    {"faults",
     "rate_limit",
     "--rate-limit",
     "Download rate per transfer, bytes per second (e.g. 1MiB)",
     OptionKind::Size,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.rateLimit = whole(v); }},
    // The flags --cut-after and --cut-media go together: see main.cpp.
    {"faults",
     "cut_after",
     "",
     "",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.cutAfter = whole(v); }},
    {"faults",
     "cut_media",
     "",
     "",
     OptionKind::MediaIds,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.cutMedia = ids(v); }},
    {"faults",
     "directory_cycle",
     "--directory-cycle",
     "Media ids listed in a directory cycle",
     OptionKind::MediaIds,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.directoryCycle = ids(v); }},
    {"faults",
     "download_redirect",
     "--download-redirect",
     "Downloads redirect to http://localhost:PORT/cdn/",
     OptionKind::Switch,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.downloadRedirect = on(v); }},
    {"faults",
     "ignore_range",
     "",
     "",
     OptionKind::Switch,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.ignoreRange = on(v); }},
    {"faults",
     "latency_ms",
     "",
     "",
     OptionKind::Whole,
     0,
     kNoLimit,
     {},
     {},
     [](Options& o, const OptionValue& v) { o.faults.latency = std::chrono::milliseconds(whole(v)); }},
};

}  // namespace

// The span refers to a static array, so pointers to its rows stay valid for the whole run; main
// keeps such pointers in its TableFlag entries.
std::span<const OptionSpec> optionTable() { return kOptions; }

// Returns the complaint, or nothing when the value is acceptable.
std::optional<std::string> checkOption(const OptionSpec& spec, const OptionValue& value) {
  // Both bounds are inclusive and apply to whole numbers and sizes alone; values of other kinds
  // pass whatever min and max say. Port 65535 passes, 65536 gives "at most 65535", and page size 0
  // gives "at least 1".
  if (const auto* n = std::get_if<std::uint64_t>(&value); n && (*n < spec.min || *n > spec.max)) {
    return std::string(spec.outOfRange);
  }
  return std::nullopt;
}

// Reads digits followed by an optional unit, with no sign, space or fraction. "24KiB" splits into
// 24 and "kib" and gives 24 << 10 = 24576, while "1.5MiB" is refused because ".5mib" is no unit.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // At least one digit is needed, so "KiB" alone fails. Fifteen digits stay below 10^15, which a
  // 64-bit integer holds easily.
  if (digits == 0 || digits > 15) return std::nullopt;
  std::uint64_t value = 0;
  // The result code can be ignored: the range holds 1 to 15 digits and nothing else, so the
  // conversion can neither fail nor overflow.
  std::from_chars(text.data(), text.data() + digits, value);
  std::string unit(text.substr(digits));
  // The cast matters because tolower is undefined for a negative char, which a byte above 127 can
  // be. Lowering the case lets "KiB", "kib" and "KIB" all match.
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit.empty() || unit == "b") return value;
  // The short and the decimal-looking spellings are binary too: "1k", "1kb" and "1kib" all give
  // 1024.
  if (unit == "k" || unit == "kb" || unit == "kib") return value << 10;
  if (unit == "m" || unit == "mb" || unit == "mib") return value << 20;
  if (unit == "g" || unit == "gb" || unit == "gib") return value << 30;
  // An unknown unit refuses the whole text instead of falling back to plain bytes.
  return std::nullopt;
}

MediaSet parseIdList(std::string_view text) {
  // The star means everything only when it is the entire text; in "a,*" it is stored as an
  // ordinary entry.
  if (text == "*") return MediaSet::everything();
  MediaSet set;
  // Each round takes one entry off the front. "a,,b," yields a and b, and an empty text yields an
  // empty set. Spaces are not trimmed, so "a, b" stores " b" with its space.
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    // Without a comma the position is npos, and substr then takes all that is left.
    std::string_view id = text.substr(0, comma);
    if (!id.empty()) set.ids.emplace(id);
    // The last entry has no comma after it; npos + 1 would wrap to 0 and repeat the same text for
    // ever, so the view is emptied to end the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return set;
}

// The error is a message without the flag's name, which main puts in front. Bounds are not tested
// here: "70000" for a port parses well and is turned down by checkOption afterwards.
std::expected<OptionValue, std::string> parseFlagValue(const OptionSpec& spec, const std::string& text) {
  switch (spec.kind) {
    case OptionKind::Text:
      // Any text is accepted, the empty one included.
      return text;
    case OptionKind::Folder:
      // Checked while the flag is at hand, so that a mistyped path is reported against it before a
      // server is set up.
      if (!std::filesystem::is_directory(text)) return std::unexpected("not a folder: " + text);
      return text;
    case OptionKind::Whole: {
      std::uint64_t n = 0;
      // from_chars skips no spaces and takes no plus sign, and for an unsigned type no minus sign
      // either, so "-1" is an error and does not wrap to a huge number.
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The end must be reached, or "12a" would pass as 12. A number above 64 bits, such as
      // 18446744073709551616, comes back with an error code.
      if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::unexpected("not a whole number >= 0: " + text);
      }
      return n;
    }
    case OptionKind::Size:
      // Falls through to the error only when parseSize returned nothing; a parsed size of 0 is
      // still a value.
      if (auto n = parseSize(text)) return *n;
      return std::unexpected("not a size (e.g. 1024, 24KiB, 64MiB): " + text);
    case OptionKind::Number: {
      double x = 0;
      // Parsing ignores the locale, so the decimal separator is a point everywhere, and "1e-1"
      // reads as 0.1.
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), x);
      // As for whole numbers, trailing text is an error: "0.1x" is not taken as 0.1.
      if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::unexpected("not a number: " + text);
      }
      return x;
    }
    case OptionKind::Switch:
      // Being present is all a switch says, so the text is not looked at. main does not come here
      // for switches and uses the parsed flag directly.
      return true;
    case OptionKind::MediaIds:
      // This cannot fail, since any text makes some list.
      return parseIdList(text);
  }
  // Reached only by a kind outside the cases above, each of which returns. A new OptionKind needs
  // its own case, or its flags are all refused here.
  return std::unexpected("unreadable: " + text);
}

}  // namespace pixmora::devserver
