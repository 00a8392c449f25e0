// Shared pieces of the sign-in tests: a temporary home with its store, the
// in-process stand-in service, and scripted browsers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "auth/auth_manager.h"
#include "auth/client.h"
#include "auth/desktop.h"
#include "auth/errors.h"
#include "auth/flows.h"
#include "db/db.h"
#include "devserver/devserver.h"
#include "net/http_client.h"
#include "net/test_server.h"
#include "net/url.h"
#include "support/temp_dir.h"

namespace pixmora::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A browser run in this process: it opens a URL on a thread of its own,
// following redirects as a browser does, and remembers what it saw. With
// hold(), it only notes the URL until follow() is called.
class ScriptedBrowser : public Desktop {
 public:
  ~ScriptedBrowser() override { threads_.clear(); }

  void OpenURL(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    changed_.notify_all();
    if (!holding_) startVisit(url);
  }
  void HideWindow() override { note("hide"); }
  void ShowWindow() override { note("show"); }
  Result<void> OpenFolder(const std::string& path) override {
    note("folder " + path);
    return {};
  }

  void hold() { holding_ = true; }
  // Visits `url` (by default the last one opened) now.
  void follow(std::string url = {}) {
    std::lock_guard lock(mutex_);
    startVisit(url.empty() ? opened_.back() : url);
  }

  // Waits until `count` URLs have been opened.
  void waitForOpened(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_.size() >= count; });
  }
  // Waits until every visit has its answer.
  void waitForVisits() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == 0; });
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The answers the visits ended with: status and body.
  std::vector<std::pair<int, std::string>> pages() {
    std::lock_guard lock(mutex_);
    return pages_;
  }

 private:
  void note(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  void startVisit(const std::string& url) {  // with mutex_ held
    ++pending_;
    threads_.emplace_back([this, url] {
      HttpClient client;
      HttpRequest request;
      request.url = url;
      auto response = client.send(Context::background(), request);
      std::lock_guard lock(mutex_);
      pages_.emplace_back(response ? response->status : -1, response ? response->body : response.error().message());
      --pending_;
      changed_.notify_all();
    });
  }

  std::atomic<bool> holding_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> opened_;                 // guarded by mutex_
  std::vector<std::string> events_;                 // guarded by mutex_
  std::vector<std::pair<int, std::string>> pages_;  // guarded by mutex_
  int pending_ = 0;                                 // guarded by mutex_
  std::vector<std::jthread> threads_;               // guarded by mutex_ until destruction
};

// The store in a temporary home, the stand-in service, and one HttpClient
// and AuthManager wired to them as the program wires them.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = service.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto opened = DB::NewDB(Settings::databaseUri(home.path().string()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db = std::move(*opened);
    ASSERT_TRUE(db->CreateTables().has_value());
    settings.home = home.path().string();
    settings.authUrl = service.authUrl();
    settings.apiUrl = service.apiUrl();
    settings.clientSecret = service.clientSecret();
    settings.retryWaitMs = 5;  // retries as in real use, with short waits
    logger = std::make_unique<Logger>((home.path() / ".pixmora.log").string());
    manager = std::make_unique<AuthManager>(*db, http, settings, *logger);
    client = std::make_unique<Client>(http, *manager);
  }

  // A code from the service's authorisation page for `state`, as the
  // browser would bring it back; empty when there is none.
  std::string freshCode(const std::string& state) {
    httplib::Client raw(service.baseUrl());
    raw.set_url_encode(false);  // the query is encoded already
    auto answer = raw.Get(
        "/?client_id=hpmhjhtomlulam7&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431"
        "&response_type=code&scope=user+images&state=" +
        formEscape(state));
    if (!answer) return {};
    std::smatch match;
    std::string location = answer->get_header_value("Location");
    if (!std::regex_search(location, match, std::regex("code=([0-9a-f]+)"))) return {};
    return match[1];
  }

  // Signs in the way the authorisation page and the code exchange do,
  // without a browser; then forgets the requests it took.
  void signIn() {
    std::string code = freshCode("a-state");
    ASSERT_FALSE(code.empty());
    auto login = manager->Login(code, "a-state");
    ASSERT_TRUE(login.has_value()) << login.error().message();
    service.clearLog();
  }

  std::vector<devserver::LoggedRequest> requests(devserver::Endpoint endpoint) {
    std::vector<devserver::LoggedRequest> out;
    for (auto& entry : service.requestLog()) {
      if (entry.endpoint == endpoint) out.push_back(entry);
    }
    return out;
  }

  std::optional<Credentials> stored() {
    auto credentials = db->GetCredentials();
    EXPECT_TRUE(credentials.has_value()) << credentials.error().message();
    return credentials ? *credentials : std::nullopt;
  }

  TempDir home;
  devserver::Server service{devserver::Options{}};
  std::unique_ptr<DB> db;
  Settings settings;
  std::unique_ptr<Logger> logger;
  HttpClient http;  // after the service: its kept connections close first
  std::unique_ptr<AuthManager> manager;
  std::unique_ptr<Client> client;
};

}  // namespace pixmora::testing
