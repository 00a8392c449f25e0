// Scenario files and fault descriptions in JSON, and the names they use.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "devserver/devserver.h"
#include "devserver/option_table.h"

namespace pixmora::devserver {

namespace {

using nlohmann::json;

// Searched in both directions, by endpointName and endpointFromName, so that a name written by
// faultsToJson can be read again. An enumerator without a row would be written as "unknown". A
// fault may name "unknown" too: it is the endpoint of a path that Route matches to nothing.
constexpr std::pair<Endpoint, std::string_view> kEndpointNames[] = {
    {Endpoint::Authorize, "authorize"}, {Endpoint::Logout, "logout"},
    {Endpoint::Token, "token"},         {Endpoint::User, "user"},
    {Endpoint::Quota, "quota"},         {Endpoint::Count, "count"},
    {Endpoint::Media, "media"},         {Endpoint::Directory, "directory"},
    {Endpoint::Download, "download"},   {Endpoint::Cdn, "cdn"},
    {Endpoint::Playback, "playback"},   {Endpoint::Unknown, "unknown"},
};

constexpr std::pair<FaultAction, std::string_view> kActionNames[] = {
    {FaultAction::Status, "status"},
    {FaultAction::MalformedJson, "malformed_json"},
    {FaultAction::WrongTypes, "wrong_types"},
    {FaultAction::EmptyBody, "empty_body"},
    {FaultAction::NullBody, "null_body"},
    {FaultAction::NoEndMarker, "no_end_marker"},
    {FaultAction::NoTotal, "no_total"},
    {FaultAction::Cut, "cut"},
    {FaultAction::Stall, "stall"},
    {FaultAction::Reset, "reset"},
    {FaultAction::Raw, "raw"},
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each group of up to 3 bytes is packed into 24 bits, high byte first with zeros for absent bytes,
// and read out as four 6-bit digits. n bytes fill n + 1 digits and the rest become '='. "M" is
// 0x4D, so group is 0x4D0000: its digits 19 and 16 give "TQ", then "==" follows. Empty input gives
// an empty text.
std::string toBase64(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kBase64[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

// Collects 6 bits a digit and emits a byte as soon as 8 are there. Bits left at the end are
// dropped, and padding may be absent: "TQ" and "TQ==" both give 12 bits, which is the byte "M" and
// 4 bits dropped. Spaces and line breaks are refused like other characters outside the alphabet.
std::optional<std::string> fromBase64(std::string_view text) {
  std::string out;
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // After the first '=' only more '=' may follow, so "TQ==TQ==" is refused.
      if (text.find_first_not_of('=', i) != std::string_view::npos) return std::nullopt;
      break;
    }
    const char* at = std::strchr(kBase64, c);
    // strchr also finds the terminating zero of kBase64, so a zero byte in the text has to be
    // refused on its own.
    if (c == '\0' || at == nullptr) return std::nullopt;
    // Old bits are shifted out at the top of the 32-bit group; they are no longer needed, since at
    // most the lowest 12 are still unread.
    group = (group << 6) | static_cast<std::uint32_t>(at - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  return out;
}

// Reading fails by throwing this; the public functions turn it into a text.
struct Invalid : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Refuses a member that is not in keys, so a misspelt name is an error and not a setting silently
// left out. It also makes sure the value is an object, which the member lookups after it rely on.
void onlyKeys(const json& object, const std::string& where, const std::vector<std::string_view>& keys) {
  if (!object.is_object()) throw Invalid(where + ": expected an object");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || k == key;
    if (!known) throw Invalid(where + ": unknown member \"" + key + "\"");
  }
}

// The parser stores a number as unsigned only when it is written whole, without a minus sign, and
// fits 64 bits, so -1 and 5.0 are both refused. The member must exist: at throws otherwise, which
// is why callers ask contains first.
std::uint64_t unsignedAt(const json& object, const std::string& key, const std::string& where) {
  const json& v = object.at(key);
  if (!v.is_number_unsigned()) throw Invalid(where + "." + key + ": expected a whole number >= 0");
  return v.get<std::uint64_t>();
}

bool boolAt(const json& object, const std::string& key, const std::string& where) {
  const json& v = object.at(key);
  if (!v.is_boolean()) throw Invalid(where + "." + key + ": expected true or false");
  return v.get<bool>();
}

std::string stringAt(const json& object, const std::string& key, const std::string& where) {
  const json& v = object.at(key);
  if (!v.is_string()) throw Invalid(where + "." + key + ": expected a text");
  return v.get<std::string>();
}

double numberAt(const json& object, const std::string& key, const std::string& where) {
  const json& v = object.at(key);
  if (!v.is_number()) throw Invalid(where + "." + key + ": expected a number");
  return v.get<double>();
}

MediaSet mediaSetAt(const json& object, const std::string& key, const std::string& where) {
  const json& v = object.at(key);
  // A text other than "*" falls through to the list check and is refused, so a single id has to be
  // written as a list: ["m1"], not "m1".
  if (v.is_string() && v.get<std::string>() == "*") return MediaSet::everything();
  if (!v.is_array()) throw Invalid(where + "." + key + ": expected \"*\" or a list of media ids");
  MediaSet set;
  for (const json& id : v) {
    if (!id.is_string()) throw Invalid(where + "." + key + ": media ids are texts");
    set.ids.insert(id.get<std::string>());
  }
  return set;
}

json mediaSetToJson(const MediaSet& set) {
  if (set.all) return "*";
  json list = json::array();
  for (const std::string& id : set.ids) list.push_back(id);
  return list;
}

// The members of `section` that the option table declares, and `extra`.
std::vector<std::string_view> keysOf(std::string_view section, std::initializer_list<std::string_view> extra) {
  std::vector<std::string_view> keys(extra);
  for (const OptionSpec& spec : optionTable())
    if (spec.section == section) keys.push_back(spec.key);
  return keys;
}

// Reads every member of `object` that the option table declares for
// `section` into `options`.
void readTableMembers(const json& object, std::string_view section, const std::string& where, Options& options) {
  // Goes by the table, not by the object: a member the table lacks is passed over here and left to
  // onlyKeys, and an absent member leaves its option as it was.
  for (const OptionSpec& spec : optionTable()) {
    if (spec.section != section) continue;
    const std::string key(spec.key);
    if (!object.contains(key)) continue;
    OptionValue value;
    // The kind decides which alternative of OptionValue is filled in. Whole and Size are read
    // alike: 24 KiB is written 24576 here, since unit suffixes belong to the flag form.
    switch (spec.kind) {
      case OptionKind::Text:
      case OptionKind::Folder:
        value = stringAt(object, key, where);
        break;
      case OptionKind::Whole:
      case OptionKind::Size:
        value = unsignedAt(object, key, where);
        break;
      case OptionKind::Number:
        value = numberAt(object, key, where);
        break;
      case OptionKind::Switch:
        value = boolAt(object, key, where);
        break;
      case OptionKind::MediaIds:
        value = mediaSetAt(object, key, where);
        break;
    }
    // Checked before apply, so a refused value never reaches options.
    if (auto wrong = checkOption(spec, value)) throw Invalid(where + "." + key + ": " + *wrong);
    spec.apply(options, value);
  }
}

Faults readFaults(const json& f) {
  const std::string where = "faults";
  onlyKeys(f, where, keysOf("faults", {"endpoints"}));
  // The table's apply functions write into an Options, so a scratch one is filled and only its
  // faults are returned. They start from the defaults: a faults object replaces earlier faults as
  // a whole and does not add to them.
  Options read;
  read.faults = Faults{};
  readTableMembers(f, "faults", where, read);
  Faults& faults = read.faults;
  if (f.contains("endpoints")) {
    const json& list = f.at("endpoints");
    if (!list.is_array()) throw Invalid(where + ".endpoints: expected a list");
    for (const json& e : list) {
      const std::string at = where + ".endpoints[]";
      onlyKeys(e, at,
               {"endpoint", "action", "status", "skip", "times", "fraction", "seed", "retry_after", "bytes", "raw",
                "raw_base64"});
      if (!e.contains("endpoint")) throw Invalid(at + ": \"endpoint\" is missing");
      EndpointFault fault;
      std::string name = stringAt(e, "endpoint", at);
      auto endpoint = endpointFromName(name);
      if (!endpoint) throw Invalid(at + ".endpoint: unknown endpoint \"" + name + "\"");
      fault.endpoint = *endpoint;
      if (e.contains("action")) {
        std::string actionName = stringAt(e, "action", at);
        auto action = actionFromName(actionName);
        if (!action) throw Invalid(at + ".action: unknown action \"" + actionName + "\"");
        fault.action = *action;
      }
      if (e.contains("status")) {
        std::uint64_t status = unsignedAt(e, "status", at);
        // The range is checked on the 64-bit value, so that the cast to int cannot turn a huge
        // number into one that looks valid.
        if (status < 100 || status > 599) throw Invalid(at + ".status: not an HTTP status");
        fault.status = static_cast<int>(status);
      }
      if (e.contains("skip")) fault.skip = unsignedAt(e, "skip", at);
      if (e.contains("times")) fault.times = unsignedAt(e, "times", at);
      if (e.contains("fraction")) {
        if (!e.at("fraction").is_number() || e.at("fraction").get<double>() < 0 || e.at("fraction").get<double>() > 1)
          throw Invalid(at + ".fraction: expected a number from 0 to 1");
        fault.fraction = e.at("fraction").get<double>();
      }
      if (e.contains("seed")) fault.seed = unsignedAt(e, "seed", at);
      // A text, because a Retry-After header may hold seconds or a date; the server sends it as
      // written.
      if (e.contains("retry_after")) fault.retryAfter = stringAt(e, "retry_after", at);
      if (e.contains("bytes")) fault.bytes = unsignedAt(e, "bytes", at);
      // The bytes as text, or in base64 for what JSON text cannot hold
      // (invalid UTF-8 above all).
      if (e.contains("raw")) fault.raw = stringAt(e, "raw", at);
      // Read after "raw", so when both are given the base64 form wins.
      if (e.contains("raw_base64")) {
        auto bytes = fromBase64(stringAt(e, "raw_base64", at));
        if (!bytes) throw Invalid(at + ".raw_base64: not base64");
        fault.raw = std::move(*bytes);
      }
      // Checked once both forms have been read; base64 that decodes to nothing is refused here as
      // well.
      if (fault.action == FaultAction::Raw && fault.raw.empty()) {
        throw Invalid(at + ": action \"raw\" needs \"raw\" or \"raw_base64\"");
      }
      faults.endpoints.push_back(fault);
    }
  }
  return faults;
}

// Changes the options it is given: table members replace single values, "sizes" replaces the whole
// list, and "directories" and "media" are appended to what the recipe already holds. Links between
// them, such as a parent_id that names no directory, are not checked here.
void readAccount(const json& a, Options& options) {
  const std::string where = "account";
  onlyKeys(a, where, keysOf("account", {"sizes", "directories", "media"}));
  readTableMembers(a, "account", where, options);
  AccountRecipe& recipe = options.account;
  GenerateRecipe& g = recipe.generate;
  if (a.contains("sizes")) {
    const json& list = a.at("sizes");
    if (!list.is_array()) throw Invalid(where + ".sizes: expected a list");
    g.sizes.clear();
    for (const json& c : list) {
      const std::string at = where + ".sizes[]";
      onlyKeys(c, at, {"count", "min", "max", "size"});
      SizeClass sizeClass;
      if (c.contains("count")) sizeClass.count = unsignedAt(c, "count", at);
      // "size" sets both ends and is read before "min" and "max", which can then move one of them:
      // {"size": 100, "max": 200} gives 100 to 200.
      if (c.contains("size")) sizeClass.minBytes = sizeClass.maxBytes = unsignedAt(c, "size", at);
      if (c.contains("min")) sizeClass.minBytes = unsignedAt(c, "min", at);
      if (c.contains("max")) sizeClass.maxBytes = unsignedAt(c, "max", at);
      g.sizes.push_back(sizeClass);
    }
  }
  if (a.contains("directories")) {
    const json& list = a.at("directories");
    if (!list.is_array()) throw Invalid(where + ".directories: expected a list");
    for (const json& d : list) {
      const std::string at = where + ".directories[]";
      onlyKeys(d, at, {"id", "name", "parent_id"});
      Directory dir;
      if (!d.contains("id")) throw Invalid(at + ": \"id\" is missing");
      dir.id = stringAt(d, "id", at);
      if (d.contains("name")) dir.name = stringAt(d, "name", at);
      if (d.contains("parent_id")) dir.parentId = stringAt(d, "parent_id", at);
      recipe.directories.push_back(std::move(dir));
    }
  }
  if (a.contains("media")) {
    const json& list = a.at("media");
    if (!list.is_array()) throw Invalid(where + ".media: expected a list");
    for (const json& m : list) {
      const std::string at = where + ".media[]";
      onlyKeys(m, at, {"id", "directory_id", "filename", "size", "video"});
      Media media;
      if (!m.contains("id")) throw Invalid(at + ": \"id\" is missing");
      media.id = stringAt(m, "id", at);
      if (m.contains("directory_id")) media.directoryId = stringAt(m, "directory_id", at);
      if (m.contains("filename")) media.filename = stringAt(m, "filename", at);
      if (m.contains("size")) media.size = unsignedAt(m, "size", at);
      if (m.contains("video")) media.video = boolAt(m, "video", at);
      recipe.media.push_back(std::move(media));
    }
  }
}

// With exceptions off the parser returns a discarded value for bad text, empty text included, so
// one plain message stands for every syntax error.
json parseObject(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw Invalid("not valid JSON");
  if (!doc.is_object()) throw Invalid("expected a JSON object");
  return doc;
}

}  // namespace

std::string_view endpointName(Endpoint endpoint) {
  for (const auto& [e, name] : kEndpointNames)
    if (e == endpoint) return name;
  return "unknown";
}

std::optional<Endpoint> endpointFromName(std::string_view name) {
  for (const auto& [e, n] : kEndpointNames)
    if (n == name) return e;
  return std::nullopt;
}

std::string_view actionName(FaultAction action) {
  for (const auto& [a, name] : kActionNames)
    if (a == action) return name;
  return "status";
}

std::optional<FaultAction> actionFromName(std::string_view name) {
  for (const auto& [a, n] : kActionNames)
    if (n == name) return a;
  return std::nullopt;
}

// A failure inside arrives as an exception: Invalid from the checks above, or one of the JSON
// library's own, whose types also derive from std::exception. Both become the error text.
std::expected<Faults, std::string> parseFaults(std::string_view text) {
  try {
    return readFaults(parseObject(text));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Lays the file over base, which is a copy: on failure the half-changed copy is dropped and the
// caller's options stay as they were.
std::expected<Options, std::string> parseScenario(std::string_view text, Options base) {
  try {
    json doc = parseObject(text);
    const std::string where = "scenario";
    onlyKeys(doc, where, keysOf("", {"tls", "account", "user", "faults"}));
    Options& o = base;
    readTableMembers(doc, "", where, o);
    if (doc.contains("tls")) {
      const json& t = doc.at("tls");
      onlyKeys(t, where + ".tls", {"cert", "key"});
      for (const char* key : {"cert", "key"}) {
        if (!t.contains(key)) throw Invalid(where + ".tls: \"" + key + "\" is missing");
      }
      o.tls = TlsOptions{.cert = stringAt(t, "cert", where + ".tls"), .key = stringAt(t, "key", where + ".tls")};
    }
    if (doc.contains("account")) readAccount(doc.at("account"), o);
    // Tested on the result and not on the member, so a page size of 0 that came in with base is
    // refused too.
    if (o.pageSize == 0) throw Invalid(where + ".page_size: at least 1");
    if (doc.contains("user")) {
      const json& u = doc.at("user");
      onlyKeys(u, where + ".user", keysOf("user", {}));
      readTableMembers(u, "user", where + ".user", o);
    }
    // Unlike "account" and "user", this member does not build on base: faults set there are gone
    // once the file has a "faults" object, even an empty one.
    if (doc.contains("faults")) o.faults = readFaults(doc.at("faults"));
    return o;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string faultsToJson(const Faults& f) {
  json out = json::object();
  out["deny_authorization"] = f.denyAuthorization;
  if (f.tokenMaxUses) out["token_max_uses"] = *f.tokenMaxUses;
  if (f.tokenLifetime) out["token_lifetime_ms"] = f.tokenLifetime->count();
  out["refuse_refresh"] = f.refuseRefresh;
  out["refuse_refresh_status"] = f.refuseRefreshStatus;
  out["refresh_access_token"] = f.refreshAccessToken;
  out["refresh_refresh_token"] = f.refreshRefreshToken;
  out["expire_tokens_at_listing"] = f.expireTokensAtListing;
  out["missing"] = mediaSetToJson(f.missing);
  out["md5_wrong"] = mediaSetToJson(f.md5Wrong);
  out["md5_upper"] = mediaSetToJson(f.md5Upper);
  out["md5_absent"] = mediaSetToJson(f.md5Absent);
  out["size_wrong"] = mediaSetToJson(f.sizeWrong);
  out["rate_limit"] = f.rateLimit;
  out["cut_after"] = f.cutAfter;
  out["cut_media"] = mediaSetToJson(f.cutMedia);
  out["directory_cycle"] = mediaSetToJson(f.directoryCycle);
  out["unlisted"] = mediaSetToJson(f.unlisted);
  out["removed_while_listing"] = mediaSetToJson(f.removedWhileListing);
  out["download_redirect"] = f.downloadRedirect;
  out["ignore_range"] = f.ignoreRange;
  out["download_etag"] = f.downloadEtag;
  out["latency_ms"] = f.latency.count();
  out["most_at_once"] = f.mostAtOnce;
  out["empty_page"] = f.emptyPage;
  out["empty_page_times"] = f.emptyPageTimes;
  json list = json::array();
  for (const EndpointFault& e : f.endpoints) {
    json item = {{"endpoint", endpointName(e.endpoint)},
                 {"action", actionName(e.action)},
                 {"status", e.status},
                 {"skip", e.skip}};
    // Left out when unset: null would not do, since readFaults accepts only a whole number here.
    if (e.times) item["times"] = *e.times;
    item["fraction"] = e.fraction;
    item["seed"] = e.seed;
    item["retry_after"] = e.retryAfter;
    item["bytes"] = e.bytes;
    // Base64, since raw may hold bytes that are not valid UTF-8 and dump throws on those.
    // readFaults takes this form back through fromBase64.
    if (e.action == FaultAction::Raw) item["raw_base64"] = toBase64(e.raw);
    list.push_back(std::move(item));
  }
  out["endpoints"] = std::move(list);
  return out.dump();
}

}  // namespace pixmora::devserver
