/*
 * Runs HttpClient against servers on the loopback interface and checks what it returns, what
 * reaches the servers and what it refuses to send. TestServer routes requests through httplib
 * handlers; RawServer hands a handler the bare socket, for answers whose bytes must be exact or
 * which must stall. send() returns the body inside the response, while stream() asks a callback,
 * once the head is known, for the BodySink to fill, and RecordingSink stands at that end. Handlers
 * and sinks may run beside the test's own thread, so what they share is atomic or under a mutex. A
 * client's kept connections must be closed, or never kept, before its server stops.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "net/test_server.h"

namespace pixmora {
namespace {

using testing::RawServer;
using testing::TestServer;

// Keeps every block it receives, or fails when told to.
class RecordingSink : public BodySink {
 public:
  // The block is stored before the failure check, so a failing write still leaves its bytes in the
  // sink. With failAfter(1) the first non-empty block is recorded whole and then answered with
  // "disk full".
  Result<void> write(std::span<const std::byte> data) override {
    std::lock_guard lock(mutex_);
    bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++blocks_;
    largestBlock_ = std::max(largestBlock_, data.size());
    changed_.notify_all();
    if (failAfter_ > 0 && bytes_.size() >= failAfter_) return std::unexpected(Error("disk full"));
    return {};
  }
  // Call it before the transfer starts: the threshold is set without the mutex. Zero, the default,
  // means no failure.
  void failAfter(size_t bytes) { failAfter_ = bytes; }
  // Blocks until the total received reaches `bytes`, with no timeout. The predicate is tested
  // before waiting, so bytes that arrived before the call count too.
  void waitFor(size_t bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return bytes_.size() >= bytes; });
  }
  // Returns a copy taken under the lock, so it can be called while a transfer is still writing.
  std::string bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  size_t largestBlock() {
    std::lock_guard lock(mutex_);
    return largestBlock_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;        // guarded by mutex_
  int blocks_ = 0;           // guarded by mutex_
  size_t largestBlock_ = 0;  // guarded by mutex_
  size_t failAfter_ = 0;
};

// The letters step by 7, and one further at each 4096 bytes, so the text repeats after 26 * 4096 =
// 106496 bytes and not after 26. Index 0 gives 'a', 1 gives 'h', and 4096 gives 28673 % 26 = 21,
// 'v', where the plain step would give 'u'. A body with a piece lost, doubled or moved therefore
// rarely compares equal.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

// Leaves the method at HttpRequest's default; the error texts checked below expect that to be GET.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Each test makes its client after its servers, so that the client's kept
// connections close before the servers stop.
class HttpClientTest : public ::testing::Test {
 protected:
  // Shared by the test's requests and not cancelled itself: a test that cancels does so on a child
  // of it.
  Context ctx = Context::background();
};

TEST_F(HttpClientTest, SendReadsStatusHeadersAndBody) {
  TestServer server;
  server.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Total", "42");
    res.set_content("hi " + req.get_header_value("X-Asked"), "text/plain");
  });
  server.start();
  HttpClient client;

  HttpRequest request = get(server.url("/hello"));
  request.setHeader("X-Asked", "first");
  request.setHeader("x-asked", "second");  // replaces, whatever the case
  auto response = client.send(ctx, request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->statusText(), "200 OK");
  EXPECT_EQ(response->header("x-total"), "42");
  EXPECT_EQ(response->header("Content-Type"), "text/plain");
  // A header that was not sent reads as an empty string, so header() alone cannot tell missing
  // from empty.
  EXPECT_EQ(response->header("X-Missing"), "");
  EXPECT_EQ(response->body, "hi second");
}

// A reason phrase from the server wins, even an unusual one such as "Slow Down". When it is
// missing or blank the standard phrase for the code is filled in, and 299, which has none, gives
// the bare number with no trailing space.
TEST_F(HttpClientTest, StatusTextKeepsTheServersReasonOrFillsTheStandardOne) {
  HttpClient client;
  struct Case {
    std::string statusLine;
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 503 Service Unavailable", 503, "503 Service Unavailable"},
           {"HTTP/1.1 503", 503, "503 Service Unavailable"},
           {"HTTP/1.1 503 ", 503, "503 Service Unavailable"},
           {"HTTP/1.1 500", 500, "500 Internal Server Error"},
           {"HTTP/1.1 503 Slow Down", 503, "503 Slow Down"},
           {"HTTP/1.1 299", 299, "299"},
       }) {
    // A new server for each case, while the one client outlives them. "Connection: close" keeps
    // the client from holding a connection to a server that is gone.
    RawServer server([&](int socket) {
      RawServer::send(socket, c.statusLine + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
    });
    auto response = client.send(ctx, get(server.url("/")));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->statusText(), c.text);
    EXPECT_EQ(response->body, "no");
  }
}

// The head as the server sent it: an interim answer's headers forgotten, a
// folded value joined with a space, an empty value empty, repeated names
// kept in order, names looked up in any case.
TEST_F(HttpClientTest, HeadersAreReadAsSent) {
  HttpClient client;
  RawServer server([&](int socket) {
    RawServer::send(socket,
                    "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\nX-Empty:\r\nX-Blank:  \t \r\n"
                    "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  });
  auto response = client.send(ctx, get(server.url("/")));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->statusText(), "200 OK");
  // The vector is compared whole, so order and duplicates count, and a header left over from the
  // 100 answer would fail it. The blank value of spaces and a tab is trimmed to empty.
  const HttpHeaders expected = {{"X-Folded", "one two"}, {"X-Empty", ""},       {"X-Blank", ""},
                                {"Set-Cookie", "a=1"},   {"Set-Cookie", "b=2"}, {"Content-Length", "2"},
                                {"Connection", "close"}};
  EXPECT_EQ(response->headers, expected);
  // For a repeated name header() gives the first value; the second cookie is reachable only
  // through `headers`.
  EXPECT_EQ(response->header("set-cookie"), "a=1");
  EXPECT_EQ(response->header("X-Interim"), "");
  EXPECT_EQ(response->body, "no");
}

// The handler echoes the content type and the body, so the '+' and '&' coming back unchanged show
// that the client does no encoding of its own. The caller must encode the form.
TEST_F(HttpClientTest, PostSendsTheFormAsGiven) {
  TestServer server;
  server.server().Post("/token", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  server.start();
  HttpClient client;

  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/token");
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.body = "a=1&b=two+words";
  auto response = client.send(ctx, request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "application/x-www-form-urlencoded|a=1&b=two+words");
}

TEST_F(HttpClientTest, HeadGivesHeadersAndNoBody) {
  TestServer server;
  // httplib also answers HEAD from a Get route, with the headers of the body it leaves out. A
  // client that waited for that announced body would not finish.
  server.server().Get("/media", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Total", "7");
    res.set_content("ignored body", "text/plain");
  });
  server.start();
  HttpClient client;

  HttpRequest request = get(server.url("/media"));
  request.method = "HEAD";
  int chosen = 0;
  // The callback runs exactly once even though no body follows, so a caller can rely on it to see
  // the head. Null means that there is no sink for a body.
  auto head = client.stream(ctx, request, [&](const HttpResponseHead& h) -> BodySink* {
    ++chosen;
    EXPECT_EQ(h.status, 200);
    return nullptr;
  });
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(head->header("X-Total"), "7");
}

TEST_F(HttpClientTest, StreamHandsTheWholeBodyToTheChosenSinkInOrder) {
  const std::string body = pattern(8 << 20);
  TestServer server;
  server.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  server.start();
  HttpClient client;

  RecordingSink sink;
  // The sink is picked from the status, which keeps an error page out of the file being written.
  auto choose = [&](const HttpResponseHead& head) -> BodySink* { return head.status == 200 ? &sink : nullptr; };
  auto head = client.stream(ctx, get(server.url("/file")), choose);
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print two 8 MiB strings on a mismatch.
  EXPECT_TRUE(sink.bytes() == body);
  // libcurl's 16 KiB pieces reach the sink gathered into large blocks.
  EXPECT_GT(sink.largestBlock(), size_t{64} << 10);
  // The gathered blocks have an upper bound too: none may exceed 1 MiB (1048576 bytes), so the 8
  // MiB body takes at least eight writes.
  EXPECT_LE(sink.largestBlock(), size_t{1} << 20);

  // A 404 is an answer and not an error: stream() succeeds and the caller has to look at the
  // status.
  auto missing = client.stream(ctx, get(server.url("/missing")), choose);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(sink.bytes().size(), body.size());  // the 404 body went nowhere
}

TEST_F(HttpClientTest, SinkErrorEndsTheTransferAndIsReturnedAsItIs) {
  const std::string body = pattern(4 << 20);
  TestServer server;
  server.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();
  HttpClient client;

  RecordingSink sink;
  // One byte is enough to trip the failure, so the very first block ends the transfer.
  sink.failAfter(1);
  auto head = client.stream(ctx, get(server.url("/file")), [&](const HttpResponseHead&) { return &sink; });
  ASSERT_FALSE(head.has_value());
  // The sink's own message comes back without the method and URL that transport errors carry in
  // front.
  EXPECT_EQ(head.error().message(), "disk full");
  // The sink does hold the block that failed; fewer than 4 MiB shows that the rest was not
  // delivered.
  EXPECT_LT(sink.bytes().size(), body.size());

  // The client is still good for the next request.
  auto again = client.send(ctx, get(server.url("/file")));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body.size(), body.size());
}

TEST_F(HttpClientTest, CancellingMidTransferReturnsTheContextErrorAndKeepsTheBytesReceived) {
  HttpClient client;
  const std::string first = pattern(300000);
  // These three are declared before the server, whose handler uses them by reference, so they are
  // destroyed after it.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  RawServer server([&](int socket) {
    // The head promises 10000000 bytes and only 300000 follow, so the transfer can neither
    // complete nor be taken for a finished one.
    RawServer::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + first);
    // Stalls until the test ends: only cancellation can end the transfer.
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  });

  // A child context, so that cancelling it ends this transfer and leaves the fixture's ctx alone.
  Context transfer = ctx.child();
  RecordingSink sink;
  // Declared after the sink and the context it uses: a jthread joins when destroyed, which happens
  // before either of them goes.
  std::jthread canceller([&] {
    // Cancels only once the sink has the full 300000 bytes. The client must therefore hand over a
    // partly filled block while the server stalls; if it held those bytes back until the block was
    // full, this wait would not end.
    sink.waitFor(first.size());
    transfer.cancel();
  });
  auto head = client.stream(transfer, get(server.url("/big")), [&](const HttpResponseHead&) { return &sink; });
  ASSERT_FALSE(head.has_value());
  // same() matches the context's own error, so callers can tell a cancellation from a failed
  // transfer without reading the text.
  EXPECT_TRUE(head.error().same(Context::canceledError()));
  EXPECT_EQ(head.error().message(), "context canceled");
  EXPECT_TRUE(sink.bytes() == first);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex: otherwise the handler could test the flag, miss the notification and
    // then wait for good.
    release = true;
  }
  released.notify_all();
}

TEST_F(HttpClientTest, AnEndedContextSendsNothing) {
  // Atomic because the handler counts on a server thread while the test reads it here.
  std::atomic<int> requests = 0;
  TestServer server;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++requests; });
  server.start();
  HttpClient client;

  Context ended = ctx.child();
  // Cancelled before the call, so the client has to check the context before it sends, not only
  // during a transfer.
  ended.cancel();
  auto response = client.send(ended, get(server.url("/")));
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().same(Context::canceledError()));
  EXPECT_EQ(requests, 0);
}

// A value that could end its header line never reaches the wire, whoever
// made it (a token, a validator, a marker).
TEST_F(HttpClientTest, AHeaderThatWouldBreakItsLineIsNeverSent) {
  std::atomic<int> requests = 0;
  TestServer server;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++requests; });
  server.start();
  HttpClient client;
  struct Case {
    std::string name;
    std::string value;
    std::string message;
  };
  // The If-Range value is built with an explicit length of 4 (quote, e, NUL, quote); without it
  // the string would end at the NUL and the case would test nothing. The third case hides the line
  // break in the name and not in the value.
  const Case cases[] = {
      {"Authorization", "Bearer abc\r\nX-Injected: yes",
       "the value of the header Authorization holds a line break or a NUL"},
      {"If-Range", std::string("\"e\0\"", 4), "the value of the header If-Range holds a line break or a NUL"},
      {"X-Injected: yes\r\nX-A", "1", "a header name is empty or holds a line break, a NUL or a colon"},
      {"", "1", "a header name is empty or holds a line break, a NUL or a colon"},
  };
  for (const Case& c : cases) {
    HttpRequest request = get(server.url("/"));
    // Put straight into `headers`, past setHeader(), so the check must be made when the request is
    // sent.
    request.headers.emplace_back(c.name, c.value);
    auto response = client.send(ctx, request);
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().message(), c.message);
  }
  EXPECT_EQ(requests, 0);
  // A plain one goes.
  HttpRequest plain = get(server.url("/"));
  plain.setHeader("Authorization", "Bearer aZ09-._~+/==");
  ASSERT_TRUE(client.send(ctx, plain).has_value());
  // Exactly one: the plain request arrived, and the four refused ones added nothing to the count.
  EXPECT_EQ(requests, 1);
}

TEST_F(HttpClientTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
  // A second loopback address, so that the two servers differ by host and not just by port.
  TestServer other("127.0.0.2");
  other.server().Get("/file", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("other saw [" + req.get_header_value("Authorization") + "]", "text/plain");
  });
  other.start();
  TestServer origin;
  origin.server().Get("/same",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 302); });
  origin.server().Get("/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("origin saw [" + req.get_header_value("Authorization") + "]", "text/plain");
  });
  origin.server().Get(
      "/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/file"), 307); });
  // The longest path: origin answers with /back on the other host, which redirects to the address
  // in `to`, origin's /landing. The token is dropped on leaving the first host and must not come
  // back on return, hence the empty brackets expected below.
  origin.server().Get("/away-and-back", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.base() + "/back?to=" + origin.url("/landing"), 302);
  });
  other.server().Get("/back", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  origin.start();
  HttpClient client;

  for (auto [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/same", "origin saw [Bearer t0k3n]"},
           {"/away", "other saw []"},
           {"/away-and-back", "origin saw []"},
       }) {
    HttpRequest request = get(origin.url(path));
    request.setHeader("Authorization", "Bearer t0k3n");
    auto response = client.send(ctx, request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, expected) << path;
  }
}

// /hop/N redirects N times before it arrives, so /hop/10 takes ten redirects and eleven requests.
TEST_F(HttpClientTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  TestServer server;
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  server.start();
  HttpClient client;

  auto ten = client.send(ctx, get(server.url("/hop/10")));
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = client.send(ctx, get(server.url("/hop/11?access_token=secret")));
  ASSERT_FALSE(eleven.has_value());
  // From /hop/11 the tenth redirect leads to /hop/1, whose own redirect to /hop/0 would be the
  // eleventh. The error names the last address requested, not the first and not the refused one.
  EXPECT_EQ(eleven.error().message(), "GET \"" + server.url("/hop/1") + "\": stopped after 10 redirects");
}

TEST_F(HttpClientTest, SeeOtherTurnsAPostIntoAGetAndTemporaryRedirectKeepsIt) {
  TestServer server;
  // The target and the status code travel in the query, which leaves the body free to show whether
  // it was sent again.
  server.server().Post("/form", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), std::stoi(req.get_param_value("code")));
  });
  server.server().Get("/result", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("GET [" + req.body + "]", "text/plain");
  });
  server.server().Post("/result", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("POST [" + req.body + "]", "text/plain");
  });
  server.start();
  HttpClient client;

  // After 302 and 303 the client follows with a GET and drops the body; after 307 and 308 it
  // repeats the POST with "x=1". Both /result routes echo the body they get, so a method changed
  // with the body left in would show as well.
  for (auto [code, expected] : std::vector<std::pair<int, std::string>>{
           {303, "GET []"}, {302, "GET []"}, {307, "POST [x=1]"}, {308, "POST [x=1]"}}) {
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/form?to=/result&code=" + std::to_string(code));
    request.body = "x=1";
    auto response = client.send(ctx, request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->body, expected) << code;
  }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  TestServer server;
  server.server().Get(
      "/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/file", 302); });
  server.start();
  HttpClient client;

  auto redirected = client.send(ctx, get(server.url("/ftp")));
  ASSERT_FALSE(redirected.has_value());
  // The scheme is checked again on a redirect's target, and the error names that target and not
  // the address first asked for.
  EXPECT_EQ(redirected.error().message(), "GET \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");

  auto direct = client.send(ctx, get("file:///etc/passwd"));
  ASSERT_FALSE(direct.has_value());
  // Either refusal will do: this address has no host, so it may be rejected as malformed before
  // its scheme is looked at.
  EXPECT_TRUE(direct.error().message().find("unsupported protocol scheme \"file\"") != std::string::npos ||
              direct.error().message().starts_with("invalid URL"))
      << direct.error().message();
}

TEST_F(HttpClientTest, TransportErrorsNameTheUrlWithoutItsQuery) {
  HttpClient client;
  int closedPort = 0;
  {
    // Started only to be given a port and then destroyed at the end of the block, so that the
    // request below finds nobody listening there.
    TestServer gone;
    gone.start();
    closedPort = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/my/user";
  auto response = client.send(ctx, get(url + "?access_token=secret"));
  ASSERT_FALSE(response.has_value());
  // Only the start is compared, since the reason after the colon comes from the transport. The
  // query is cut from the address because it can carry an access token.
  EXPECT_TRUE(response.error().message().starts_with("GET \"" + url + "\": ")) << response.error().message();
  EXPECT_EQ(response.error().message().find("secret"), std::string::npos);
}

TEST_F(HttpClientTest, BufferedBodiesAreCappedAt64MiB) {
  TestServer server;
  server.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    // 65 MiB is 1 MiB over the limit. httplib calls the provider again and again with the length
    // still to send, so the body is never built in one piece.
    res.set_content_provider(size_t{65} << 20, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string kBlock(1 << 20, 'x');
                               (void)offset;
                               // The smaller of the two keeps the last block within the announced
                               // length. A failed write returns false, which ends the sending once
                               // the client has hung up.
                               return sink.write(kBlock.data(), std::min(length, kBlock.size()));
                             });
  });
  server.start();
  HttpClient client;

  auto response = client.send(ctx, get(server.url("/huge")));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "response body larger than 64 MiB");
}

TEST_F(HttpClientTest, ReusesConnectionsAndServesManyThreadsAtOnce) {
  std::mutex mutex;
  // A connection keeps its client port for as long as it lives, so the number of different ports
  // is the number of connections used.
  std::set<int> peers;  // guarded by mutex
  TestServer server;
  server.server().Get(R"(/n/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      peers.insert(req.remote_port);
    }
    res.set_content("n" + std::string(req.matches[1]), "text/plain");
  });
  server.start();
  HttpClient client;

  for (int i = 0; i < 20; ++i) {
    auto response = client.send(ctx, get(server.url("/n/" + std::to_string(i))));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    ASSERT_EQ(response->body, "n" + std::to_string(i));
  }
  {
    std::lock_guard lock(mutex);
    // Checked before the threads start, because parallel requests may open further connections.
    EXPECT_EQ(peers.size(), 1u) << "sequential requests should share one kept-alive connection";
  }

  std::vector<std::jthread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, since the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Numbers do not overlap between threads (0 to 24, 100 to 124, up to 324), so an answer
        // handed to the wrong thread fails the comparison and is not counted.
        std::string n = std::to_string(t * 100 + i);
        auto response = client.send(ctx, get(server.url("/n/" + n)));
        if (response && response->body == "n" + n) ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read: 4 threads * 25
  // requests = 100.
  threads.clear();
  EXPECT_EQ(good, 100);
}

}  // namespace
}  // namespace pixmora
