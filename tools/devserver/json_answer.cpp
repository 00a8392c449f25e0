/*
 * Builds JSON responses through one serialiser, so that normal answers, error answers and
 * deliberately wrong bodies share the same text form and content type.
 */
#include "devserver/json_answer.h"

#include <algorithm>

namespace pixmora::devserver {

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void setJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dumpJson(body), std::string(kJsonType));
}

void setError(httplib::Response& res, int status, std::string_view error) {
  setJson(res, status, Json{{"error", error}});
}

void mangleJson(httplib::Response& res, FaultAction action, const Json& wrongTypes) {
  switch (action) {
    case FaultAction::MalformedJson: {
      std::string body = res.body;
      // Half the text is left, which breaks the closing of an object: {"a":1} has 7 bytes and
      // becomes {"a. The minimum of 1 keeps a short body from becoming empty, which is EmptyBody's
      // case.
      body.resize(std::max<std::size_t>(1, body.size() / 2));
      res.set_content(body, std::string(kJsonType));
      break;
    }
    case FaultAction::WrongTypes:
      res.set_content(dumpJson(wrongTypes), std::string(kJsonType));
      break;
    case FaultAction::EmptyBody:
      res.set_content("", std::string(kJsonType));
      break;
    case FaultAction::NullBody:
      res.set_content("null", std::string(kJsonType));
      break;
    default:
      break;
  }
}

}  // namespace pixmora::devserver
