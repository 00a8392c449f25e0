#include "common/settings.h"

#include "common/byte_rate.h"
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <filesystem>

#include <unistd.h>  // environ

namespace pixmora {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// A positive whole number of reasonable size, or the fallback when unset.
Result<int> positiveFromEnv(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view text(value);
  int number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number <= 0) {
    return std::unexpected(
        Error(std::string(name) + " must be a positive whole number, not \"" + std::string(text) + "\""));
  }
  return number;
}

// A service's base URL: "http://" or "https://" and a host at least. What
// else it holds is the HTTP layer's to judge, but a value without a scheme
// is the common slip, and its error must name the setting.
Result<std::string> urlFromEnv(const char* name, const char* fallback) {
  std::string value = fromEnv(name, fallback);
  std::string lower = asciiLowercase(std::string_view(value).substr(0, 8));
  size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (scheme == 0 || value.size() == scheme || value[scheme] == '/') {
    return std::unexpected(
        Error(std::string(name) + " must be an address starting with https:// or http://, not \"" + value + "\""));
  }
  return value;
}

}  // namespace

Result<Settings> Settings::fromEnvironment(const Overrides& overrides) {
  Settings settings;
  settings.authUrl = PIXMORA_TRY(urlFromEnv("PIXMORA_AUTH_URL", PIXMORA_DEFAULT_AUTH_URL));
  settings.apiUrl = PIXMORA_TRY(urlFromEnv("PIXMORA_API_URL", PIXMORA_DEFAULT_API_URL));
  settings.clientSecret = fromEnv("PIXMORA_CLIENT_SECRET", PIXMORA_DEFAULT_CLIENT_SECRET);
  settings.caFile = fromEnv("PIXMORA_CA_FILE", "");
  settings.supportAddress = PIXMORA_SUPPORT_ADDRESS;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    settings.home = home;
  }
  // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
  settings.configHome = fromEnv("XDG_CONFIG_HOME", "");
  if (!settings.configHome.starts_with('/')) settings.configHome.clear();
  if (settings.configHome.empty() && settings.home) {
    settings.configHome = (std::filesystem::path(*settings.home) / ".config").string();
  }
  settings.runtimeDirectory = fromEnv("XDG_RUNTIME_DIR", "");
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (!text.starts_with("PIXMORA_") || equals == std::string_view::npos) continue;
    settings.programVariables.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  std::ranges::sort(settings.programVariables);
  settings.retries = PIXMORA_TRY(positiveFromEnv("PIXMORA_RETRIES", settings.retries));
  settings.retryWaitMs = PIXMORA_TRY(positiveFromEnv("PIXMORA_RETRY_WAIT_MS", settings.retryWaitMs));
  settings.connectSeconds = PIXMORA_TRY(positiveFromEnv("PIXMORA_CONNECT_SECONDS", settings.connectSeconds));
  settings.stallSeconds = PIXMORA_TRY(positiveFromEnv("PIXMORA_STALL_SECONDS", settings.stallSeconds));
  if (overrides.transfers) {
    settings.transfers = *overrides.transfers;
  } else if (int given = PIXMORA_TRY(positiveFromEnv("PIXMORA_TRANSFERS", 0)); given > 0) {
    if (given > 32) return std::unexpected(Error("PIXMORA_TRANSFERS must be at most 32, not " + std::to_string(given)));
    settings.transfers = given;
  }
  if (overrides.bandwidthLimit) {
    settings.bandwidthLimit = *overrides.bandwidthLimit;
  } else if (const char* rate = std::getenv("PIXMORA_BWLIMIT"); rate != nullptr && *rate != '\0') {
    auto parsed = parseByteRate(rate);
    if (!parsed) return std::unexpected(Error("PIXMORA_BWLIMIT " + parsed.error().message()));
    settings.bandwidthLimit = *parsed;
  }
  return settings;
}

std::string Settings::logPath() const {
  if (!home) return ".pixmora.log";
  return (std::filesystem::path(*home) / ".pixmora.log").string();
}

std::string Settings::lockPath() const {
  if (!home) return ".pixmora.db.lock";
  return (std::filesystem::path(*home) / ".pixmora.db.lock").string();
}

std::string Settings::databaseUri(const std::string& home) {
  // SQLite reads '?' and '#' as the start of the query and fragment, and '%'
  // as an escape: escape those in the path so that every home directory
  // names the file it should. Other characters pass as they are.
  std::string uri = "file:";
  for (char c : home) {
    switch (c) {
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      case '%':
        uri += "%25";
        break;
      default:
        uri += c;
    }
  }
  uri += "/.pixmora.db?mode=rwc&_journal_mode=WAL&_synchronous=NORMAL";
  return uri;
}

}  // namespace pixmora
