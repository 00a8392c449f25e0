// What every fuzz target checks of what it got back: a finding is reported
// by aborting with a line that says which rule broke, so that libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/utf8.h"

namespace pixmora::fuzz {

[[noreturn]] inline void broken(std::string_view rule, std::string_view detail = {}) {
  std::fprintf(stderr, "rule broken: %.*s: %.*s\n", static_cast<int>(rule.size()), rule.data(),
               static_cast<int>(std::min<size_t>(detail.size(), 400)), detail.data());
  std::abort();
}

inline void expect(bool holds, std::string_view rule, std::string_view detail = {}) {
  if (!holds) broken(rule, detail);
}

// A text a record keeps or an error says goes into JSON as it is.
inline void expectJsonSafe(std::string_view text, std::string_view what) {
  expect(utf8::isWellFormed(text), what, text);
  try {
    (void)nlohmann::json(std::string(text)).dump();
  } catch (const std::exception& e) {
    broken(what, e.what());
  }
}

template <typename T>
void expectCleanError(const Result<T>& result) {
  if (!result) {
    expect(!result.error().message().empty(), "an error says something");
    expectJsonSafe(result.error().message(), "error text is well-formed UTF-8");
  }
}

inline std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace pixmora::fuzz
