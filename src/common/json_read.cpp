#include "common/json_read.h"

#include <algorithm>
#include <cctype>

namespace pixmora::json {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

Error wrongType(std::string_view name, const Value& value, std::string_view expected) {
  return Error("cannot read \"" + std::string(name) + "\": " + value.type_name() + ", expected " +
               std::string(expected));
}

}  // namespace

Result<Value> parse(std::string_view text, bool wholeText) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(Error("unexpected end of JSON input"));
  }
  Value result;
  nlohmann::detail::json_sax_dom_parser<Value> builder(result, true);
  try {
    Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, wholeText);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  return result;
}

const Value* member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto exact = object.find(name); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

Result<void> readString(const Value& object, std::string_view name, std::string& field) {
  const Value* value = member(object, name);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) return std::unexpected(wrongType(name, *value, "a string"));
  field = value->get_ref<const std::string&>();
  return {};
}

Result<void> readInt64(const Value& object, std::string_view name, int64_t& field) {
  const Value* value = member(object, name);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    field = value->get<int64_t>();
    return {};
  }
  if (value->is_number_unsigned()) {
    uint64_t number = value->get<uint64_t>();
    if (number <= static_cast<uint64_t>(INT64_MAX)) {
      field = static_cast<int64_t>(number);
      return {};
    }
    return std::unexpected(Error("cannot read \"" + std::string(name) + "\": " +
                                 std::to_string(number) + " is out of range"));
  }
  if (value->is_number_float()) {
    return std::unexpected(Error("cannot read \"" + std::string(name) + "\": " + value->dump() +
                                 " is not an integer"));
  }
  return std::unexpected(wrongType(name, *value, "an integer"));
}

Result<void> readBool(const Value& object, std::string_view name, bool& field) {
  const Value* value = member(object, name);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_boolean()) return std::unexpected(wrongType(name, *value, "a boolean"));
  field = value->get<bool>();
  return {};
}

Result<void> expectObject(const Value& value, std::string_view what, bool allowNull) {
  if (value.is_object() || (allowNull && value.is_null())) return {};
  return std::unexpected(Error("cannot read " + std::string(what) + ": " + value.type_name() +
                               ", expected an object"));
}

}  // namespace pixmora::json
