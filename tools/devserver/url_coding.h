// Form and percent coding as the stand-in service reads and writes URLs and
// form bodies. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pixmora::devserver {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Form encoding: letters, digits and - _ . ~ stay, a space becomes "+",
// every other byte %XX with upper-case digits.
std::string formEncode(std::string_view text);

// Percent-decoding; `plusIsSpace` for form bodies. A "%" that does not
// start an escape stays as it is.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// The fields of an application/x-www-form-urlencoded body, in order.
FormFields parseForm(std::string_view body);

// The first value of `key`, or null.
const std::string* formValue(const FormFields& form, std::string_view key);

}  // namespace pixmora::devserver
