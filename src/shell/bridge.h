// Bridge messages: the texts that cross between the page and the program.
//
// The page posts one JSON text per message to the program (ready, call, log,
// background, quit); the program answers by evaluating one script that hands
// the page a list of items, call replies and events mixed, in the order they
// were queued. This file only turns values into those texts and back; the
// Shell does the sending. The functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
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
  LogLevel level = LogLevel::Info;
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

// One item for the page, as JSON text: {"id":n,"ok":value}, {"id":n} or
// {"err":text,"id":n}; {"a":[args],"e":name}.
// An event's arguments keep their objects' keys in order.
using EventArgs = std::vector<nlohmann::ordered_json>;
std::string eventItem(std::string_view name, const EventArgs& args);
std::string replyItem(std::int64_t id, const CallResult& result);

// Items waiting for the page, kept as the script that will hand them over in
// one go: window.__pixmoraDeliver([item,...]).
//
// Built for bursts of progress records. JavaScriptCore reads a script that
// is a call with one JSON argument with its JSON parser instead of compiling
// it, several times faster; the script grows as items arrive, leaving nothing
// to do for the thread that sends it; and events of one name whose one
// argument is a flat object with the same keys as the one before share a
// run, {"e":name,"k":[keys],"r":[[values],...]}, which the page turns back
// into objects: a third of the bytes to carry and parse.
// Not thread-safe: the owner guards it.
class Batch {
 public:
  void addReply(std::int64_t id, const CallResult& result);
  void addEvent(std::string_view name, const EventArgs& args);
  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  // Puts the script for everything added so far into `script` and empties
  // the batch, which keeps `script`'s old buffer for the next items.
  void takeScript(std::string& script);

 private:
  void startItem();
  void closeRun();

  std::string script_;  // the script's start, up to the last item added
  std::size_t count_ = 0;
  bool runOpen_ = false;  // the last item is a run still taking rows
  std::string runName_;
  std::vector<std::string> runKeys_;
};

// `value` as JSON text that is also valid JavaScript source: U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD rather than thrown on.
std::string toScriptJson(const nlohmann::json& value);

}  // namespace bridge
}  // namespace pixmora
