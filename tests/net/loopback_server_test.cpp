/*
 * These tests drive a LoopbackServer over real sockets: open() claims the port, serve() installs
 * one handler for everything, and stop() ends it. Each test starts with port 0, so the system
 * picks a free port, and reads the number back with port(). Requests go through HttpClient, while
 * accepting() probes the port with a bare TCP connect. Handlers run beside the test body, so what
 * the two share goes through a mutex or a promise.
 */
#include "net/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "net/http_client.h"
#include "net/test_server.h"

namespace pixmora {
namespace {

// True when something accepts connections on 127.0.0.1:port.
bool accepting(int port) {
  // Connects and closes without sending a byte, so the probe finds out about the listener without
  // making a request.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return connected;
}

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

TEST(LoopbackServer, OneHandlerAnswersEveryMethodAndPath) {
  auto server = LoopbackServer::open(0);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  (*server)->serve([&](const LoopbackRequest& req, LoopbackResponse& res) {
    std::lock_guard lock(mutex);
    seen.push_back(req.method + " " + req.path + " code=" + req.queryValue("code") +
                   " state=" + req.queryValue("state"));
    res.contentType = "text/html; charset=utf-8";
    res.body = "<p>page</p>";
  });

  std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  HttpClient client;
  Context ctx = Context::background();
  // The first query has both spellings of a space and a repeated name: "c%201" and "s+2" decode to
  // "c 1" and "s 2", and the first code wins over "second". A missing parameter and an empty one
  // both read as empty text.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/?code=c%201&state=s+2&code=second"},
           {"POST", "/any/path"},
           {"DELETE", "/x?state="},
       }) {
    auto response = client.send(ctx, request(method, base + path));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response->body, "<p>page</p>");
  }
  (*server)->stop();
  // No lock is taken here: every request has been answered and stop() has returned.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET / code=c 1 state=s 2",
                                            "POST /any/path code= state=", "DELETE /x code= state="}));
}

TEST(LoopbackServer, ATakenPortFailsWithTheListenError) {
  auto first = LoopbackServer::open(0);
  ASSERT_TRUE(first.has_value());
  int port = (*first)->port();

  // The first server is only opened, not yet serving, so this shows that open() itself takes the
  // port.
  auto second = LoopbackServer::open(port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");

  // Serving does not change that: two listeners never share a port.
  (*first)->serve([](const LoopbackRequest&, LoopbackResponse&) {});
  EXPECT_FALSE(LoopbackServer::open(port).has_value());
}

TEST(LoopbackServer, StopFreesThePortServedOrNot) {
  int port = 0;
  {
    // Leaving this block destroys a server that was neither served nor stopped; the next open on
    // the same port works only if that released it.
    auto unserved = LoopbackServer::open(0);
    ASSERT_TRUE(unserved.has_value());
    port = (*unserved)->port();
  }
  auto served = LoopbackServer::open(port);
  ASSERT_TRUE(served.has_value()) << served.error().message();
  (*served)->serve([](const LoopbackRequest&, LoopbackResponse&) {});
  EXPECT_TRUE(accepting(port));
  (*served)->stop();
  EXPECT_FALSE(accepting(port));
  (*served)->stop();  // a second stop is harmless
  auto again = LoopbackServer::open(port);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(LoopbackServer, StopFinishesTheAnswerInFlight) {
  auto server = LoopbackServer::open(0);
  ASSERT_TRUE(server.has_value());
  int port = (*server)->port();
  // A promise can be set only once, so this handler must be reached by exactly one request.
  std::promise<void> inHandler;
  const std::string page(200000, 'p');
  (*server)->serve([&](const LoopbackRequest&, LoopbackResponse& res) {
    inHandler.set_value();
    // Answers only once the listener is gone.
    while (accepting(port)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    res.body = page;
  });

  HttpClient client;
  // The request needs its own thread: send() waits for the handler, and the handler waits for the
  // stop() made by this one.
  auto answer = std::async(std::launch::async, [&] {
    return client.send(Context::background(), request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  });
  // Without this wait, stop() could close the listener before the request got in.
  inHandler.get_future().wait();
  (*server)->stop();
  auto response = answer.get();
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 200000 characters.
  EXPECT_TRUE(response->body == page);
}

}  // namespace
}  // namespace pixmora
