// Reading JSON records the lenient way the service and the store both
// need: a member is matched by its exact name, else without regard to
// letter case; a missing member or null leaves the field empty; a value of
// another type is an error. Errors name the member and the types.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace pixmora::json {

using Value = nlohmann::json;

// Reads the one JSON value at the start of `text`. With `wholeText`, only
// white space may follow it; otherwise whatever follows is not read.
Result<Value> parse(std::string_view text, bool wholeText);

// The member `name` of `object`, matched exactly and failing that without
// regard to ASCII letter case; nullptr when there is none.
const Value* member(const Value& object, std::string_view name);

// Each leaves `field` as it is when the member is missing or null.
Result<void> readString(const Value& object, std::string_view name, std::string& field);
Result<void> readInt64(const Value& object, std::string_view name, int64_t& field);
Result<void> readBool(const Value& object, std::string_view name, bool& field);

// Error unless `value` is an object (or, with `allowNull`, null).
Result<void> expectObject(const Value& value, std::string_view what, bool allowNull = true);

}  // namespace pixmora::json
