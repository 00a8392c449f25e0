// Bad input to the stand-in service, and the program around it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support.h"

namespace pixmora::devserver::testing {
namespace {

using RobustnessTest = ServiceTest;

// Sends raw bytes through exchange, so that requests can be malformed at will, and compares only
// the start of each status line. The valid quota request at the end shows that the server is still
// answering after all of them.
TEST_F(RobustnessTest, MalformedRequestsGetA4xxAndTheServerServesOn) {
  const std::string token = signIn().accessToken;
  // The 413 has to follow from the announced length, as only three body bytes are sent. The last
  // body does have its announced 20 bytes, so that request is complete and only its content is
  // broken.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"FOO / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"GET /%0A%00%ZZ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
      {"GET /media;user=%FF HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n", "HTTP/1.1 404"},
      {"DELETE /my/quota HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
      {"POST /token HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
       "4000000\r\n\r\nabc",
       "HTTP/1.1 413"},
      {"POST /token HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
       "20\r\n\r\n"
       "%%%&&==&grant_type=%",
       "HTTP/1.1 401"},
  };
  for (const auto& [request, status] : cases)
    EXPECT_TRUE(exchange(server.port(), request).starts_with(status)) << request.substr(0, 60);

  // Unfinished requests and a reader that leaves in the middle of a file.
  EXPECT_TRUE(exchange(server.port(), "GET /my/quota HTTP/1.1\r\nHost:").starts_with("HTTP/1.1 400"));
  // The limit slows the download, so that the close after a single recv of at most 64 bytes comes
  // while the file is still being sent. It is lifted again before the quota request.
  Faults faults;
  faults.rateLimit = 64 * 1024;
  server.setFaults(faults);
  int fd = connectTo(server.port());
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  std::string request = "GET /files/2 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char some[64];
  EXPECT_GT(::recv(fd, some, sizeof some, 0), 0);
  ::close(fd);
  server.setFaults({});

  auto quota = get("/my/quota", token);
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->status, 200);
}

TEST_F(RobustnessTest, OneConnectionServesManyPipelinedRequests) {
  const std::string token = signIn().accessToken;
  // Stops after a header line, without the blank line, so that the last request can still add
  // Connection: close. In an earlier request that header would end the connection before the rest
  // were answered.
  const std::string request = "GET /files/1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n";
  std::string pipelined;
  for (int i = 0; i < 299; ++i) pipelined += request + "\r\n";
  pipelined += request + "Connection: close\r\n\r\n";
  const std::string answers = exchange(server.port(), pipelined, false);
  int count = 0;
  for (std::size_t at = answers.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200 OK\r\n", at + 1))
    ++count;
  EXPECT_EQ(count, 300);
  EXPECT_TRUE(answers.ends_with(server.account().bytes(0)));
}

// The program: path next to this test's build directory.
std::filesystem::path programPath() {
  // The first parent_path drops the file name, the second the directory: /b/tests/x leads to
  // /b/tools/devserver/pixmora-devserver.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools/devserver/pixmora-devserver";
}

TEST(Program, PrintsItsUrlServesTheLogAndStopsOnSigterm) {
  const auto program = programPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "not built: " << program;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child's standard output becomes the pipe. Port 0 lets the system pick a free port, which
  // is why the URL has to be read back. execl returns only on failure, and _exit then leaves
  // without running the exit handlers copied from the test process.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(program.c_str(), program.c_str(), "--port", "0", "--files", "30", "--page-size", "7", "--client-secret",
            kSecret, "--mangle", "media:no_end_marker:1:1", "--missing", "3,4", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  // Reads byte by byte up to the newline, waiting at most 20 seconds for each byte. With the
  // parent's write end closed, a child that dies early gives end of file instead of a wait.
  pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
  char c = 0;
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  line.pop_back();

  httplib::Client http(line);
  auto issued = http.Post("/_devserver/tokens", "", "text/plain");
  ASSERT_TRUE(issued);
  httplib::Headers auth = {{"Authorization", "Bearer " + json::parse(issued->body)["access_token"].get<std::string>()}};
  // The order of these two equal requests matters: the --mangle argument leaves the first answer
  // whole and takes the marker from the second.
  EXPECT_TRUE(http.Get("/media;user=4815162342", auth)->has_header("X-End-Marker"));
  EXPECT_FALSE(http.Get("/media;user=4815162342", auth)->has_header("X-End-Marker"));
  EXPECT_EQ(http.Get("/files/4", auth)->status, 404);
  EXPECT_EQ(http.Get("/files/5", auth)->status, 200);
  // The client secret is the right one and only the refresh token is unknown, hence 400 and not
  // 401.
  auto token = http.Post(
      "/token",
      std::string("client_id=hpmhjhtomlulam7&client_secret=") + kSecret + "&grant_type=refresh_token&refresh_token=x",
      kForm);
  EXPECT_EQ(token->status, 400);

  auto log = http.Get("/_devserver/log");
  ASSERT_TRUE(log);
  std::vector<json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = log->body.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(json::parse(log->body.substr(start, end - start)));
  // Two listings, two downloads and the token request: calls under /_devserver/ are not logged, so
  // neither issuing the token nor fetching the log counts.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["endpoint"], "media");
  EXPECT_EQ(lines[2]["path"], "/files/4");
  EXPECT_EQ(lines[2]["status"], 404);
  EXPECT_EQ(lines[4]["form"]["client_secret"], "***");
  EXPECT_EQ(lines[4]["form"]["grant_type"], "refresh_token");

  auto account = http.Get("/_devserver/account");
  ASSERT_TRUE(account);
  json described = json::parse(account->body);
  // All 30 are described, including 3 and 4, which --missing affects only when they are
  // downloaded.
  EXPECT_EQ(described["media"].size(), 30u);
  EXPECT_EQ(described["media"][2]["path"][0], "root");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by the default action of SIGTERM would fail here; the program has to catch
  // the signal and exit by itself with 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pixmora::devserver::testing
