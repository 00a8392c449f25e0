#include "common/json_read.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/text.h"

namespace pixmora::json {
namespace {

// No record of the service or of the store nests deeper than a few levels.
constexpr std::size_t kMaxDepth = 64;

Error wrongType(std::string_view name, const Value& value, std::string_view expected) {
  return Error("cannot read \"" + std::string(name) + "\": " + value.type_name() + ", expected " +
               std::string(expected));
}

// Builds the tree as the library's own builder does, but stops at a
// nesting deeper than any record of ours, so that a body of a million "["
// costs neither a million nodes nor a deep walk when it is freed, and
// keeps the parser's error instead of having it thrown.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(Value& result) : inner_(result, /*allow_exceptions=*/false) {}

  bool null() { return inner_.null(); }
  bool boolean(bool value) { return inner_.boolean(value); }
  bool number_integer(Value::number_integer_t value) { return inner_.number_integer(value); }
  bool number_unsigned(Value::number_unsigned_t value) { return inner_.number_unsigned(value); }
  bool number_float(Value::number_float_t value, const Value::string_t& text) {
    return inner_.number_float(value, text);
  }
  bool string(Value::string_t& value) { return inner_.string(value); }
  bool binary(Value::binary_t& value) { return inner_.binary(value); }
  bool start_object(std::size_t size) { return deeper() && inner_.start_object(size); }
  bool key(Value::string_t& value) { return inner_.key(value); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t size) { return deeper() && inner_.start_array(size); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = Error(error.what());
    return false;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = Error("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Value> inner_;
  std::size_t depth_ = 0;
  std::optional<Error> error_;
};

}  // namespace

Result<Value> parse(std::string_view text, bool wholeText) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(Error("unexpected end of JSON input"));
  }
  Value result;
  BoundedBuilder builder(result);
  try {
    bool parsed = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, wholeText);
    if (!parsed || builder.error()) {
      return std::unexpected(builder.error().value_or(Error("invalid JSON")));
    }
  } catch (const std::exception& e) {
    // The builder keeps the parser's errors; this is the library's last
    // word on anything else, and it stays on this side of the call.
    return std::unexpected(Error(e.what()));
  }
  return result;
}

const Value* member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto exact = object.find(name); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalsIgnoreCase(it.key(), name)) return &*it;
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
    return std::unexpected(
        Error("cannot read \"" + std::string(name) + "\": " + std::to_string(number) + " is out of range"));
  }
  if (value->is_number_float()) {
    // A whole number past 64 bits reaches here as a float.
    double number = value->get<double>();
    bool whole = std::isfinite(number) && std::trunc(number) == number;
    std::string problem = whole && std::fabs(number) >= 0x1p63 ? " is out of range" : " is not an integer";
    return std::unexpected(Error("cannot read \"" + std::string(name) + "\": " + value->dump() + problem));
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
  return std::unexpected(Error("cannot read " + std::string(what) + ": " + value.type_name() + ", expected an object"));
}

}  // namespace pixmora::json
