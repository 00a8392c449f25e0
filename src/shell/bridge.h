// Bridge messages: the texts that cross between the page and the program.
//
// The page posts one JSON text per message to the program (ready, call, log,
// background, quit); the program answers by evaluating one script that hands
// the page a list of items, call replies and events mixed, in the order they
// were queued. This file only turns values into those texts and back; the
// Shell does the sending. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/logger.h"

namespace pixmora {

// A colour as four bytes; alpha 255 is opaque.
struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Colour&) const = default;
};

namespace bridge {

// The page's bridge is in place (sent once per loaded document).
struct Ready {};
// window.pixmora.call(name, args): `args` is always a JSON array.
struct Call {
  std::int64_t id = 0;
  std::string name;
  nlohmann::json args;
};
struct Log {
  LogLevel level = LogLevel::info;
  std::string message;
};
struct Background {
  Colour colour;
};
struct Quit {};

using PageMessage = std::variant<Ready, Call, Log, Background, Quit>;

// Reads one message the page posted; "malformed bridge message: ..." when it
// is not one of the shapes above.
Result<PageMessage> parsePageMessage(std::string_view text);

// What an operation bound to the page answers: a JSON value, nothing (the
// page's promise then resolves with undefined), or an error whose message
// becomes the promise's rejection, a plain string.
using CallResult = Result<std::optional<nlohmann::json>>;

// One queued item for the page, as JSON text.
std::string eventItem(std::string_view name, const std::vector<nlohmann::json>& args);
std::string replyItem(std::int64_t id, const CallResult& result);

// The script that hands `items` to the page's bridge in one go.
std::string deliveryScript(std::span<const std::string> items);

// `value` as JSON text that is also valid JavaScript source: U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD rather than thrown on.
std::string toScriptJson(const nlohmann::json& value);

}  // namespace bridge
}  // namespace pixmora
