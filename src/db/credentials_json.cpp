// The stored JSON form of Credentials: a compact object of five members in a
// fixed order, with <, >, & and the two Unicode line separators escaped so
// the text is safe to embed anywhere; read back leniently on member names
// and strictly on types.
#include <utility>

#include "common/json_read.h"
#include "common/text.h"
#include "db/db.h"

namespace pixmora {

std::string encodeCredentials(const Credentials& credentials) {
  // ordered_json keeps the members in insertion order.
  nlohmann::ordered_json object;
  object["AccessToken"] = credentials.AccessToken;
  object["RefreshToken"] = credentials.RefreshToken;
  object["UserID"] = credentials.UserID;
  object["UserEmail"] = credentials.UserEmail;
  object["Valid"] = credentials.Valid;
  std::string compact = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string out;
  out.reserve(compact.size() + 16);
  for (char c : compact) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return escapeLineSeparators(std::move(out));
}

Result<Credentials> decodeCredentials(const std::string& text) {
  auto value = PIXMORA_TRY(json::parse(text, /*wholeText=*/true));
  PIXMORA_CHECK(json::expectObject(value, "credentials"));
  Credentials credentials;
  PIXMORA_CHECK(json::readString(value, "AccessToken", credentials.AccessToken));
  PIXMORA_CHECK(json::readString(value, "RefreshToken", credentials.RefreshToken));
  PIXMORA_CHECK(json::readString(value, "UserID", credentials.UserID));
  PIXMORA_CHECK(json::readString(value, "UserEmail", credentials.UserEmail));
  PIXMORA_CHECK(json::readBool(value, "Valid", credentials.Valid));
  return credentials;
}

}  // namespace pixmora
