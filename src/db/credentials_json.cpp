// The stored JSON form of Credentials: a compact object of five members in a
// fixed order, with <, >, & and the two Unicode line separators escaped so
// the text is safe to embed anywhere; read back leniently on member names
// and strictly on types.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "db/db.h"

namespace pixmora {
namespace {

using nlohmann::json;

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The member named `name` exactly, else one whose name matches without
// regard to letter case, else nullptr.
const json* member(const json& object, std::string_view name) {
  if (auto exact = object.find(name); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

Result<void> readString(const json& object, std::string_view name, std::string& field) {
  const json* value = member(object, name);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    return std::unexpected(Error("cannot read credentials: \"" + std::string(name) + "\" is " +
                                 value->type_name() + ", expected a string"));
  }
  field = value->get<std::string>();
  return {};
}

}  // namespace

std::string encodeCredentials(const Credentials& credentials) {
  // nlohmann::ordered_json keeps the members in insertion order.
  nlohmann::ordered_json object;
  object["AccessToken"] = credentials.AccessToken;
  object["RefreshToken"] = credentials.RefreshToken;
  object["UserID"] = credentials.UserID;
  object["UserEmail"] = credentials.UserEmail;
  object["Valid"] = credentials.Valid;
  std::string compact = object.dump(-1, ' ', false, json::error_handler_t::replace);

  std::string out;
  out.reserve(compact.size() + 16);
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < compact.size() && compact[i + 1] == '\x80' &&
               (compact[i + 2] == '\xA8' || compact[i + 2] == '\xA9')) {
      out += compact[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Credentials> decodeCredentials(const std::string& text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  Credentials credentials;
  if (value.is_null()) return credentials;
  if (!value.is_object()) {
    return std::unexpected(
        Error(std::string("cannot read credentials: ") + value.type_name() + ", expected an object"));
  }
  PIXMORA_CHECK(readString(value, "AccessToken", credentials.AccessToken));
  PIXMORA_CHECK(readString(value, "RefreshToken", credentials.RefreshToken));
  PIXMORA_CHECK(readString(value, "UserID", credentials.UserID));
  PIXMORA_CHECK(readString(value, "UserEmail", credentials.UserEmail));
  if (const json* valid = member(value, "Valid"); valid != nullptr && !valid->is_null()) {
    if (!valid->is_boolean()) {
      return std::unexpected(Error(std::string("cannot read credentials: \"Valid\" is ") +
                                   valid->type_name() + ", expected a boolean"));
    }
    credentials.Valid = valid->get<bool>();
  }
  return credentials;
}

}  // namespace pixmora
