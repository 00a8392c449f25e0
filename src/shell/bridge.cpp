#include "shell/bridge.h"

#include <algorithm>
#include <cmath>

namespace pixmora::bridge {
namespace {

using nlohmann::json;

Error malformed(std::string_view why) {
  return Error("malformed bridge message: " + std::string(why));
}

std::optional<LogLevel> levelNamed(std::string_view name) {
  if (name == "trace") return LogLevel::trace;
  if (name == "debug") return LogLevel::debug;
  if (name == "info") return LogLevel::info;
  if (name == "warning") return LogLevel::warning;
  if (name == "error") return LogLevel::error;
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

std::string toScriptJson(const json& value) {
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  // JSON allows the two line terminators raw inside strings, JavaScript
  // source before ES2019 did not; escaping them costs nothing and keeps the
  // script valid in any engine. They can only occur inside strings.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string eventItem(std::string_view name, const std::vector<json>& args) {
  json item = json::object();
  item["e"] = name;
  item["a"] = args;
  return toScriptJson(item);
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

std::string deliveryScript(std::span<const std::string> items) {
  std::size_t size = 64;
  for (const auto& item : items) size += item.size() + 1;
  std::string script;
  script.reserve(size);
  script += "window.__pixmoraDeliver([";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) script += ',';
    script += items[i];
  }
  script += "]);";
  return script;
}

}  // namespace pixmora::bridge
