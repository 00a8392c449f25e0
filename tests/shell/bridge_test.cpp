/*
 * These tests cover both directions of the bridge to a page. parsePageMessage turns JSON text into
 * one of several message types or an error with the reason, while replyItem, eventItem and Batch
 * write the JSON that goes back. A Batch gathers replies and events until takeScript writes them
 * as one call of window.__pixmoraDeliver and leaves the batch empty. Neighbouring events with
 * records of one shape are packed into rows, so the expected scripts depend on the order of the
 * add calls.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pixmora::bridge {
namespace {

using nlohmann::json;

TEST(BridgeParse, ReadsEveryKindOfMessage) {
  EXPECT_TRUE(std::holds_alternative<Ready>(*parsePageMessage(R"({"kind":"ready"})")));
  EXPECT_TRUE(std::holds_alternative<Quit>(*parsePageMessage(R"({"kind":"quit"})")));

  auto call = parsePageMessage(R"({"kind":"call","id":7,"name":"StartDownload","args":["/tmp/x",1]})");
  ASSERT_TRUE(call.has_value());
  const auto& c = std::get<Call>(*call);
  EXPECT_EQ(c.id, 7);
  EXPECT_EQ(c.name, "StartDownload");
  // The arguments stay JSON, so text and numbers can be mixed in one call.
  EXPECT_EQ(c.args, json::parse(R"(["/tmp/x",1])"));

  auto log = parsePageMessage(R"({"kind":"log","level":"warning","message":"a\nb"})");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(std::get<Log>(*log).level, LogLevel::Warning);
  // In the raw literal above, \n is the two-character JSON escape; the parsed message holds a real
  // line break.
  EXPECT_EQ(std::get<Log>(*log).message, "a\nb");
}

TEST(BridgeParse, MapsTheFivePageLogLevels) {
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {"trace", LogLevel::Trace},     {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
      {"warning", LogLevel::Warning}, {"error", LogLevel::Error},
  };
  for (const auto& [word, level] : cases) {
    // The level word is spliced in between two raw literals, and the quotes around it belong to
    // them.
    auto message = parsePageMessage(R"({"kind":"log","level":")" + word + R"(","message":"m"})");
    ASSERT_TRUE(message.has_value()) << word;
    EXPECT_EQ(std::get<Log>(*message).level, level) << word;
  }
}

TEST(BridgeParse, BackgroundChannelsAreRoundedAndHeldToBytes) {
  // Channels are rounded and then held to 0 to 255: -5 becomes 0, 300 becomes 255, 0.6 becomes 1
  // and 254.4 becomes 254. Alpha uses the same scale as the colours, so 1 stays 1 and is not
  // stretched to 255.
  const std::vector<std::pair<std::string, Colour>> cases = {
      {R"({"kind":"background","r":245,"g":245,"b":245,"a":1})", {245, 245, 245, 1}},
      {R"({"kind":"background","r":31,"g":200,"b":98,"a":255})", {31, 200, 98, 255}},
      {R"({"kind":"background","r":-5,"g":300,"b":0.6,"a":254.4})", {0, 255, 1, 254}},
  };
  for (const auto& [text, colour] : cases) {
    auto message = parsePageMessage(text);
    ASSERT_TRUE(message.has_value()) << text;
    EXPECT_EQ(std::get<Background>(*message).colour, colour) << text;
  }
}

TEST(BridgeParse, RefusesMalformedMessagesWithTheReason) {
  // Each text is wrong in one respect, so the reason it gets is unambiguous. An id has to be a
  // whole number, which is why 1.5 counts as no id, and a null channel is not taken as zero. An
  // unknown kind or level is quoted in the reason.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "malformed bridge message: not JSON"},
      {"[1]", "malformed bridge message: not an object"},
      {R"({"id":1})", "malformed bridge message: no kind"},
      {R"({"kind":"jump"})", R"(malformed bridge message: unknown kind "jump")"},
      {R"({"kind":"call","name":"X","args":[]})", "malformed bridge message: call without an id"},
      {R"({"kind":"call","id":1.5,"name":"X","args":[]})", "malformed bridge message: call without an id"},
      {R"({"kind":"call","id":1,"args":[]})", "malformed bridge message: call without a name"},
      {R"({"kind":"call","id":1,"name":"X","args":{}})", "malformed bridge message: call arguments are not an array"},
      {R"({"kind":"log","message":"m"})", "malformed bridge message: log without a level"},
      {R"({"kind":"log","level":"loud","message":"m"})", R"(malformed bridge message: unknown log level "loud")"},
      {R"({"kind":"log","level":"info"})", "malformed bridge message: log without a message"},
      {R"({"kind":"background","r":1,"g":2,"b":null,"a":1})",
       "malformed bridge message: colour channels must be numbers"},
  };
  for (const auto& [text, expected] : cases) {
    auto message = parsePageMessage(text);
    ASSERT_FALSE(message.has_value()) << text;
    EXPECT_EQ(message.error().message(), expected) << text;
  }
}

TEST(BridgeItems, RepliesCarryValueNothingOrPlainErrorText) {
  // nlohmann::json sorts keys, so "id" comes before "ok" and "err" before "id", in whatever order
  // they were set.
  EXPECT_EQ(replyItem(3, CallResult(json(true))), R"({"id":3,"ok":true})");
  EXPECT_EQ(replyItem(4, CallResult(json("me@example.com"))), R"({"id":4,"ok":"me@example.com"})");
  // No value leaves "ok" out altogether, which the page can tell from the explicit null of the
  // next case.
  EXPECT_EQ(replyItem(5, CallResult(std::nullopt)), R"({"id":5})");
  EXPECT_EQ(replyItem(6, CallResult(json(nullptr))), R"({"id":6,"ok":null})");
  EXPECT_EQ(replyItem(7, CallResult(std::unexpected(Error("unexpected status code: 500 Internal Server Error")))),
            R"({"err":"unexpected status code: 500 Internal Server Error","id":7})");
}

TEST(BridgeItems, EventsCarryNameAndArguments) {
  // The record's keys keep their order.
  nlohmann::ordered_json record = {
      {"stage", "downloading"}, {"downloadedFiles", 3}, {"totalBytes", 9007199254740991LL}};
  // The outer keys are sorted, "a" before "e", while the record inside is an ordered_json and
  // keeps the order it was written in. The large total must come out with all its digits.
  EXPECT_EQ(eventItem("stats", {record}),
            R"({"a":[{"stage":"downloading","downloadedFiles":3,"totalBytes":9007199254740991}],"e":"stats"})");
  EXPECT_EQ(eventItem("none", {}), R"({"a":[],"e":"none"})");
}

TEST(BridgeItems, TextIsSafeInsideAScript) {
  // Line and paragraph separators escaped; quotes, backslashes and a closing
  // script tag stay inside the JSON string; bad UTF-8 becomes U+FFFD.
  EXPECT_EQ(toScriptJson(json("a\u2028b\u2029c")), R"("a\u2028b\u2029c")");
  // Only the quotes and the backslash are escaped here; the slash of the closing tag stays as it
  // is.
  EXPECT_EQ(toScriptJson(json("\"</script>\\")), R"("\"</script>\\")");
  EXPECT_EQ(toScriptJson(json("\n\t")), R"("\n\t")");
  // The byte 0xFF never occurs in valid UTF-8, and the library's default dump throws on it. Here
  // it is replaced by the three bytes of U+FFFD, so one bad text cannot stop a delivery.
  EXPECT_EQ(toScriptJson(json(std::string("x\xff"))), "\"x\xEF\xBF\xBD\"");
  EXPECT_EQ(toScriptJson(json("é€😀")), "\"é€😀\"");
}

// Starts from an empty string, so the result is the script of this batch alone.
std::string take(Batch& batch) {
  std::string script;
  batch.takeScript(script);
  return script;
}

// Wraps the expected items in the delivery call, so the tests spell out only what stands between
// the brackets.
std::string script(std::string_view items) { return "window.__pixmoraDeliver([" + std::string(items) + "]);"; }

// An ordered_json keeps these keys as listed, and the list of keys expected for a run follows that
// order.
nlohmann::ordered_json stats(int files, std::string stage = "downloading") {
  return {{"stage", stage}, {"error", ""}, {"downloadedFiles", files}, {"totalBytes", 9007199254740991LL}};
}

TEST(BridgeBatch, OneScriptDeliversRepliesAndEventsInOrder) {
  Batch batch;
  EXPECT_TRUE(batch.empty());
  batch.addReply(1, CallResult(json(1)));
  batch.addEvent("tick", {json(2), json("two")});
  batch.addReply(2, CallResult(std::unexpected(Error("boom"))));
  EXPECT_EQ(batch.count(), 3);
  EXPECT_EQ(take(batch), script(R"({"id":1,"ok":1},{"a":[2,"two"],"e":"tick"},{"err":"boom","id":2})"));
  EXPECT_TRUE(batch.empty());
  batch.addEvent("next", {});
  EXPECT_EQ(take(batch), script(R"({"a":[],"e":"next"})"));
  // Taking from an empty batch still writes the call, with an empty array.
  EXPECT_EQ(take(batch), script(""));
}

TEST(BridgeBatch, RecordsOfOneShapeShareARunOfRows) {
  Batch batch;
  batch.addEvent("stats", {stats(1)});
  batch.addEvent("stats", {stats(2)});
  batch.addEvent("stats", {stats(3, "finished")});
  // The count is of the events added, not of the items written: these three become a single item.
  EXPECT_EQ(batch.count(), 3);
  // The name and the keys are written once, and each event adds only its values as a row. The
  // third event has another stage but the same keys, so it stays in the run.
  EXPECT_EQ(take(batch), script(R"({"e":"stats","k":["stage","error","downloadedFiles","totalBytes"],"r":[)"
                                R"(["downloading","",1,9007199254740991],["downloading","",2,9007199254740991],)"
                                R"(["finished","",3,9007199254740991]]})"));
}

TEST(BridgeBatch, ARunEndsAtAnotherItemNameOrShape) {
  Batch batch;
  batch.addEvent("stats", {json{{"n", 1}}});
  batch.addEvent("stats", {json{{"n", 2}}});
  batch.addReply(7, CallResult(std::nullopt));  // another item
  batch.addEvent("stats", {json{{"n", 3}}});
  batch.addEvent("other", {json{{"n", 4}}});                  // another name
  batch.addEvent("other", {json{{"m", 5}}});                  // other keys
  batch.addEvent("other", {json{{"m", {1, 2}}}});             // not flat: an event of its own
  batch.addEvent("other", {json{{"m", 6}}, json{{"m", 7}}});  // two arguments: likewise
  // A run joins only events that follow each other directly, since pulling the record with n = 3
  // into the first run would deliver it ahead of reply 7. A lone flat record is still written as a
  // run of one row. A nested value or a second argument does not fit a row and takes the plain
  // event form.
  EXPECT_EQ(take(batch), script(R"({"e":"stats","k":["n"],"r":[[1],[2]]},{"id":7},)"
                                R"({"e":"stats","k":["n"],"r":[[3]]},{"e":"other","k":["n"],"r":[[4]]},)"
                                R"({"e":"other","k":["m"],"r":[[5]]},{"a":[{"m":[1,2]}],"e":"other"},)"
                                R"({"a":[{"m":6},{"m":7}],"e":"other"})"));
  // A new batch starts without a run.
  batch.addEvent("other", {json{{"m", 8}}});
  // The name and keys have to be written again here, because a bare row in a new script would have
  // nothing to belong to.
  EXPECT_EQ(take(batch), script(R"({"e":"other","k":["m"],"r":[[8]]})"));
}

TEST(BridgeBatch, TextsStayJsonWithLineTerminatorsEscaped) {
  // Every text, wherever it sits (event name, argument, key, row value,
  // reply, rejection), is a JSON string the script can hold as it is.
  const std::string text = "it's \"quoted\" \\ a\u2028b\u2029 `${x}` \n</script>";
  const std::string escaped = R"(it's \"quoted\" \\ a\u2028b\u2029 `${x}` \n</script>)";
  Batch batch;
  // A plain text argument is not a record, so this event takes the plain form, and the next one,
  // with a flat record, takes the row form. Both ways of writing are covered.
  batch.addEvent("x\u2028", {json(text)});
  batch.addEvent("row", {json{{"t\u2028", text}}});
  batch.addReply(1, CallResult(json(text)));
  batch.addReply(2, CallResult(std::unexpected(Error(text))));
  EXPECT_EQ(take(batch),
            script(R"({"a":[")" + escaped + R"("],"e":"x\u2028"},)" + R"({"e":"row","k":["t\u2028"],"r":[[")" +
                   escaped + R"("]]},)" + R"({"id":1,"ok":")" + escaped + R"("},{"err":")" + escaped + R"(","id":2})"));
}

TEST(BridgeBatch, RowValuesAreWrittenAsJsonWould) {
  Batch batch;
  // The values reach across the number types: the second is the largest unsigned 64-bit integer,
  // which neither a signed integer nor a double can hold exactly. The last text ends in a byte
  // that is not UTF-8.
  json record = {{"a", -9007199254740991LL},
                 {"b", 18446744073709551615ULL},
                 {"c", 1.5},
                 {"d", true},
                 {"e", nullptr},
                 {"f", "plain"},
                 {"g", "tab\there"},
                 {"h", "é"},
                 {"i", std::string("bad\xff")}};
  batch.addEvent("r", {record});
  // The replacement character stands in an ordinary literal between the raw ones, because a raw
  // literal does not interpret \x escapes.
  EXPECT_EQ(take(batch), script(R"({"e":"r","k":["a","b","c","d","e","f","g","h","i"],"r":[)"
                                R"([-9007199254740991,18446744073709551615,1.5,true,null,"plain","tab\there","é","bad)"
                                "\xEF\xBF\xBD"
                                R"("]]})"));
}

}  // namespace
}  // namespace pixmora::bridge
