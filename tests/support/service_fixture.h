// ServiceFixture: the whole engine wired against an in-process stand-in
// service, signed in, with a temp home directory for the store and a
// destination for exports. Used by the engine's and the front ends' tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/services.h"
#include "common/logger.h"
#include "common/settings.h"
#include "db/db.h"
#include "devserver/devserver.h"
#include "download/naming/directories.h"
#include "download/manager.h"
#include "download/hashing/md5.h"
#include "net/http_client.h"
#include "support/status_printer.h"
#include "support/temp_dir.h"

namespace pixmora::testing {

namespace fs = std::filesystem;

inline devserver::Options smallAccount(std::uint64_t files = 24, std::uint64_t pageSize = 7) {
  devserver::Options options;
  options.account.generate.files = files;
  options.account.generate.dirs = 12;
  options.account.generate.depth = 3;
  options.account.generate.maxSize = 64 * 1024;
  options.pageSize = pageSize;
  return options;
}

// `files` files of exactly `size` bytes, with plain names.
inline devserver::Options fixedSizeAccount(std::uint64_t files, std::uint64_t size) {
  auto options = smallAccount(files, 10);
  options.account.generate.hardNames = false;
  options.account.generate.minSize = size;
  options.account.generate.maxSize = size;
  return options;
}

// Starts `server` and gives the settings that point the program at it, with
// `home` as the home directory.
inline Settings startService(devserver::Server& server, const TempDir& home) {
  auto started = server.start();
  if (!started) throw std::runtime_error(started.error());
  Settings settings;
  settings.authUrl = server.authUrl();
  settings.apiUrl = server.apiUrl();
  settings.clientSecret = server.clientSecret();
  settings.home = home.path().string();
  // Retries as in real use, with waits short enough for tests.
  settings.retryWaitMs = 5;
  return settings;
}

class ServiceFixture {
 public:
  // `beforeStore`, when given, prepares the home directory before the store
  // is opened there (a store left by an earlier version, say).
  explicit ServiceFixture(devserver::Options options = smallAccount(),
                          const std::function<void(const TempDir& home)>& beforeStore = {})
      : server(std::move(options)) {
    if (beforeStore) beforeStore(home);
    settings = startService(server, home);
    fs::create_directories(destination());
    db = std::move(*DB::NewDB(Settings::databaseUri(home.path().string())));
    if (!db->CreateTables()) throw std::runtime_error("store");
    services = std::make_unique<Services>(*db, settings, mainCtx, logger);
    authManager = &services->authManager;
    api = &services->api;
    manager = &services->downloadManager;
  }

  // Stores credentials as a finished sign-in would have.
  void signIn() {
    auto tokens = server.issueTokens();
    Credentials credentials{.AccessToken = tokens.accessToken,
                            .RefreshToken = tokens.refreshToken,
                            .UserID = server.userId(),
                            .UserEmail = server.email(),
                            .Valid = true};
    ASSERT_TRUE(db->SetCredentials(credentials).has_value());
  }

  // Every record of a stream until it closes.
  static std::vector<Status> drain(StatusStream& stream) {
    std::vector<Status> records;
    while (auto record = stream.take()) records.push_back(std::move(*record));
    return records;
  }

  std::vector<Status> runExport(ExportOptions options = {}) {
    manager->Stop();  // free the slot a previous run kept
    auto stream = manager->Start(destination(), options);
    EXPECT_NE(stream, nullptr);
    if (!stream) return {};
    return drain(*stream);
  }

  std::string destination() const { return (exportDir.path() / "out").string(); }
  fs::path rootFolder() const { return fs::path(destination()) / ("Pixmora Download " + server.email()); }

  // Every regular file below the destination, by path relative to it.
  std::map<std::string, std::uintmax_t> exportedFiles() const {
    std::map<std::string, std::uintmax_t> files;
    if (!fs::exists(destination())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(destination())) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), destination()).string()] = entry.file_size();
      }
    }
    return files;
  }

  // Where a media of the account belongs, before any clash rule.
  std::string expectedPath(const devserver::Media& media) const {
    std::string dir;
    for (const std::string& name : server.account().directoryNames(media.directoryId)) {
      std::string cleaned = directoriesRepo::Clean(name);
      if (cleaned.empty()) continue;
      if (!dir.empty()) dir += "/";
      dir += cleaned;
    }
    dir = applyRootRule(dir, rootFolderName(server.email()));
    return joinPath(dir, directoriesRepo::Clean(media.filename));
  }

  TempDir home;
  TempDir exportDir;
  devserver::Server server;
  Settings settings;
  Logger logger{(home / "test.log").string(), LogLevel::Trace};
  std::unique_ptr<DB> db;
  Context mainCtx = Context::background();
  std::unique_ptr<Services> services;
  AuthManager* authManager = nullptr;
  API* api = nullptr;
  DownloadManager* manager = nullptr;
};

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string md5Of(const fs::path& path) {
  std::string bytes = readText(path);
  Md5 md5;
  md5.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return md5.hexDigest();
}

}  // namespace pixmora::testing
