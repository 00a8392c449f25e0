// Helpers of the stand-in service's tests: a small client of the contract.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "devserver/devserver.h"

namespace pixmora::devserver::testing {

using nlohmann::json;

inline constexpr const char* kSecret = "0f6c4a1e-2b7d-4c55-9e0a-3d8b1f7a6c21";
inline constexpr const char* kForm = "application/x-www-form-urlencoded";

inline std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// Letters, digits and - _ . ~ stay; a space becomes "+"; the rest %XX.
inline std::string formEscape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The first value of `key` in the query of `url`, form-decoded.
inline std::optional<std::string> queryValue(const std::string& url, const std::string& key) {
  std::size_t q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// "http://127.0.0.1:1234/files/3?x=1" -> "/files/3?x=1"
inline std::string pathOf(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` as it stands and returns whatever comes back until the
// server closes or stays silent for a few seconds.
inline std::string exchange(int port, const std::string& request, bool halfClose = true) {
  int fd = connectTo(port);
  if (fd < 0) return "no connection";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The value of header `name` in a raw answer, as sent (httplib's client
// percent-decodes header values, so Location is checked this way).
inline std::string headerOf(const std::string& answer, const std::string& name) {
  std::size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  std::size_t start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

inline Options testOptions() {
  Options options;
  options.account.generate.files = 40;
  options.account.generate.dirs = 12;
  options.account.generate.depth = 3;
  options.account.generate.maxSize = 96 * 1024;
  options.account.generate.seed = 7;
  options.pageSize = 6;
  options.clientSecret = kSecret;
  options.threads = 4;
  return options;
}

// A started server and a client of it.
class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(Options options = testOptions()) : server(std::move(options)) {}

  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    http = std::make_unique<httplib::Client>(server.baseUrl());
    http->set_keep_alive(true);
    http->set_read_timeout(30, 0);
  }

  Tokens signIn() { return server.issueTokens(); }

  httplib::Headers bearer(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }

  std::string mediaPath() const { return "/media;user=" + server.userId(); }
  std::string directoryPath(const std::string& id) const { return "/directories/" + server.userId() + "/" + id; }

  httplib::Result get(const std::string& path, const std::string& token) { return http->Get(path, bearer(token)); }

  httplib::Result postForm(const std::string& body) { return http->Post("/token", body, kForm); }

  std::string refreshForm(const std::string& refreshToken) const {
    return std::string("client_id=hpmhjhtomlulam7&client_secret=") + kSecret +
           "&grant_type=refresh_token&refresh_token=" + refreshToken;
  }

  // The listing page at `marker` ("" for the first).
  httplib::Result page(const std::string& token, const std::string& marker) {
    return get(mediaPath() + (marker.empty() ? "" : "?after_marker=" + marker), token);
  }

  // The Location of the answer to GET `target`, exactly as sent.
  std::string locationOf(const std::string& target) {
    return headerOf(exchange(server.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                    "Location");
  }

  Server server;
  std::unique_ptr<httplib::Client> http;
};

}  // namespace pixmora::devserver::testing
