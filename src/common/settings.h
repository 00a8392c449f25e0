// Settings: what the program takes from its environment, read once at start.
//
// The front ends call fromEnvironment() first thing and pass the value down;
// nothing else reads the environment. Defaults come from build options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pixmora {

struct Settings {
  std::string authUrl;  // PIXMORA_AUTH_URL: authorisation host, with scheme
  std::string apiUrl;   // PIXMORA_API_URL: API host, with scheme
  std::string clientId = "hpmhjhtomlulam7";
  std::string clientSecret;  // PIXMORA_CLIENT_SECRET; never logged
  // PIXMORA_CA_FILE: a PEM file of certificate authorities trusted besides
  // the system's store (a company proxy's); empty: the system's store alone.
  std::string caFile;
  std::string supportAddress;
  std::optional<std::string> home;  // HOME; empty when unknown
  // How requests meet a failing network.
  int retries = 5;          // PIXMORA_RETRIES: attempts in all
  int retryWaitMs = 1000;   // PIXMORA_RETRY_WAIT_MS: the first wait; later ones double
  int connectSeconds = 30;  // PIXMORA_CONNECT_SECONDS: a connection not made by then fails
  int stallSeconds = 60;    // PIXMORA_STALL_SECONDS: a transfer receiving nothing that long fails
  // PIXMORA_TRANSFERS: files an export transfers at once, 1 to 32; nothing:
  // the export finds its count.
  std::optional<int> transfers;
  // PIXMORA_BWLIMIT ("800K", "2.5M", byte_rate.h): bytes per second an
  // export's transfers receive together; 0: no limit.
  int64_t bandwidthLimit = 0;
  // Where a schedule's units go: XDG_CONFIG_HOME, or <home>/.config; empty
  // when neither is known.
  std::string configHome;
  // XDG_RUNTIME_DIR, where a running systemd user instance has its socket;
  // empty when unset.
  std::string runtimeDirectory;
  // Every PIXMORA_* variable set, sorted by name: a scheduled export is
  // given them so that it runs with the settings its schedule was made with.
  std::vector<std::pair<std::string, std::string>> programVariables;

  // Values a front end's flags gave: their variables are not read at all,
  // so that a flag always wins over a bad variable.
  struct Overrides {
    std::optional<int> transfers;           // --transfers
    std::optional<int64_t> bandwidthLimit;  // --bwlimit, already read
  };

  // Error: "PIXMORA_RETRIES must be a positive whole number, not \"x\"", or
  // "PIXMORA_API_URL must be an address starting with https:// or http://,
  // not \"api.example.com\"".
  static Result<Settings> fromEnvironment(const Overrides& overrides = {});

  // "<home>/.pixmora.log", or ".pixmora.log" when the home is unknown.
  std::string logPath() const;
  // "<home>/.pixmora.db.lock": the lock one exporting program holds.
  std::string lockPath() const;
  // The store's connection string for `home`.
  static std::string databaseUri(const std::string& home);
};

}  // namespace pixmora
