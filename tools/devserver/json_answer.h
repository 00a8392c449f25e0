// Writing JSON answers of the stand-in service, and spoiling them on purpose
// for the faults that send bad JSON. Pure functions over one Response.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "devserver/devserver.h"

namespace pixmora::devserver {

// Members keep the order written, as the service sends them.
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kJsonType = "application/json";

// Compact; invalid UTF-8 in a text is replaced rather than thrown on.
std::string dumpJson(const Json& value);

void setJson(httplib::Response& res, int status, const Json& body);
// `status` with {"error": error}.
void setError(httplib::Response& res, int status, std::string_view error);

// Turns the JSON answer in `res` into the bad answer `action` asks for;
// `wrongTypes` is the body sent for FaultAction::WrongTypes. Other actions
// leave it as it is.
void mangleJson(httplib::Response& res, FaultAction action, const Json& wrongTypes);

}  // namespace pixmora::devserver
