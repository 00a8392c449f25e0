#include "shell/bridge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/text.h"

namespace pixmora::bridge {
namespace {

using nlohmann::json;

Error malformed(std::string_view why) { return Error("malformed bridge message: " + std::string(why)); }

std::optional<LogLevel> levelNamed(std::string_view name) {
  if (name == "trace") return LogLevel::Trace;
  if (name == "debug") return LogLevel::Debug;
  if (name == "info") return LogLevel::Info;
  if (name == "warning") return LogLevel::Warning;
  if (name == "error") return LogLevel::Error;
  return std::nullopt;
}

// A channel of setBackgroundColour: any finite number, rounded and held to
// the byte range, as the page's slider-free callers only ever pass 0..255.
std::optional<std::uint8_t> channel(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

}  // namespace

Result<PageMessage> parsePageMessage(std::string_view text) {
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::unexpected(malformed("not JSON"));
  if (!message.is_object()) return std::unexpected(malformed("not an object"));
  auto kindIt = message.find("kind");
  if (kindIt == message.end() || !kindIt->is_string()) {
    return std::unexpected(malformed("no kind"));
  }
  const std::string& kind = kindIt->get_ref<const std::string&>();

  if (kind == "ready") return Ready{};
  if (kind == "quit") return Quit{};
  if (kind == "call") {
    auto id = message.find("id");
    auto name = message.find("name");
    auto args = message.find("args");
    if (id == message.end() || !id->is_number_integer()) {
      return std::unexpected(malformed("call without an id"));
    }
    if (name == message.end() || !name->is_string()) {
      return std::unexpected(malformed("call without a name"));
    }
    if (args == message.end() || !args->is_array()) {
      return std::unexpected(malformed("call arguments are not an array"));
    }
    return Call{id->get<std::int64_t>(), name->get<std::string>(), std::move(*args)};
  }
  if (kind == "log") {
    auto level = message.find("level");
    auto words = message.find("message");
    if (level == message.end() || !level->is_string()) {
      return std::unexpected(malformed("log without a level"));
    }
    auto parsed = levelNamed(level->get_ref<const std::string&>());
    if (!parsed) {
      return std::unexpected(malformed("unknown log level " + level->dump()));
    }
    if (words == message.end() || !words->is_string()) {
      return std::unexpected(malformed("log without a message"));
    }
    return Log{*parsed, words->get<std::string>()};
  }
  if (kind == "background") {
    auto r = channel(message, "r");
    auto g = channel(message, "g");
    auto b = channel(message, "b");
    auto a = channel(message, "a");
    if (!r || !g || !b || !a) {
      return std::unexpected(malformed("colour channels must be numbers"));
    }
    return Background{Colour{*r, *g, *b, *a}};
  }
  return std::unexpected(malformed("unknown kind " + kindIt->dump()));
}

namespace {

template <typename Json>
void appendJson(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

template <typename Json>
std::string scriptJson(const Json& value) {
  std::string text;
  appendJson(text, value);
  return escapeLineSeparators(std::move(text));
}

}  // namespace

std::string toScriptJson(const json& value) { return scriptJson(value); }

std::string eventItem(std::string_view name, const EventArgs& args) {
  // Written out by hand rather than as a JSON object around the arguments:
  // a burst of records passes here once per record.
  std::string item = R"({"a":[)";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) item += ',';
    appendJson(item, args[i]);
  }
  item += R"(],"e":)";
  appendJson(item, json(name));
  item += '}';
  return escapeLineSeparators(std::move(item));
}

std::string replyItem(std::int64_t id, const CallResult& result) {
  json item = json::object();
  item["id"] = id;
  if (!result) {
    item["err"] = result.error().message();
  } else if (result->has_value()) {
    item["ok"] = **result;
  }
  return toScriptJson(item);
}

namespace {

// The script is a call with one JSON argument: JavaScriptCore reads a script
// of that form with its JSON parser instead of compiling it (its "JSONP"
// path), several times faster for a burst, and the JSON text goes in as it
// is (line terminators were escaped with each item).
constexpr std::string_view kScriptStart = "window.__pixmoraDeliver([";
constexpr std::string_view kScriptEnd = "]);";

// An event whose one argument is an object of plain values (the progress
// records) can join a run of rows.
bool isRowEvent(const EventArgs& args) {
  if (args.size() != 1 || !args[0].is_object()) return false;
  for (const auto& [key, value] : args[0].items()) {
    if (value.is_structured()) return false;
  }
  return true;
}

bool sameKeys(const nlohmann::ordered_json& object, const std::vector<std::string>& keys) {
  if (object.size() != keys.size()) return false;
  std::size_t i = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) {
    if (it.key() != keys[i]) return false;
  }
  return true;
}

// A row's value, the way JSON would write it, without a detour through a
// string per value for the common cases: integers and short plain texts.
void appendRowValue(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) {
    char digits[24];
    auto [end, ec] = value.is_number_unsigned()
                         ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                         : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
    out.append(digits, end);
    return;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    bool plain = true;
    for (char c : text) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      out += '"';
      out += text;
      out += '"';
      return;
    }
    out += scriptJson(value);
    return;
  }
  appendJson(out, value);  // other numbers, booleans, null: nothing to escape
}

}  // namespace

void Batch::startItem() {
  closeRun();
  if (script_.empty()) {
    script_ += kScriptStart;
  } else {
    script_ += ',';
  }
}

void Batch::closeRun() {
  if (!runOpen_) return;
  script_ += "]}";
  runOpen_ = false;
}

void Batch::addReply(std::int64_t id, const CallResult& result) {
  startItem();
  ++count_;
  script_ += replyItem(id, result);
}

void Batch::addEvent(std::string_view name, const EventArgs& args) {
  ++count_;
  if (!isRowEvent(args)) {
    startItem();
    script_ += eventItem(name, args);
    return;
  }
  const nlohmann::ordered_json& record = args[0];
  if (runOpen_ && name == runName_ && sameKeys(record, runKeys_)) {
    script_ += ',';
  } else {
    // A new run: {"e":name,"k":[keys],"r":[[values],...]}.
    startItem();
    runName_ = name;
    runKeys_.clear();
    json keys = json::array();
    for (auto it = record.begin(); it != record.end(); ++it) {
      runKeys_.push_back(it.key());
      keys.push_back(it.key());
    }
    script_ += R"({"e":)";
    script_ += toScriptJson(json(name));
    script_ += R"(,"k":)";
    script_ += toScriptJson(keys);
    script_ += R"(,"r":[)";
    runOpen_ = true;
  }
  script_ += '[';
  bool first = true;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!first) script_ += ',';
    first = false;
    appendRowValue(script_, *it);
  }
  script_ += ']';
}

void Batch::takeScript(std::string& script) {
  if (script_.empty()) script_ += kScriptStart;
  closeRun();
  script_ += kScriptEnd;
  count_ = 0;
  // The caller's buffer becomes ours for the next items: after the first
  // burst neither side allocates again.
  script.swap(script_);
  script_.clear();
}

}  // namespace pixmora::bridge
