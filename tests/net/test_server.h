// Small servers for the tests of the HTTP layers: an httplib server on a
// loopback address and a free port, and a raw one that answers with bytes
// written by hand (for what httplib would not send).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/listening_thread.h"

namespace pixmora::testing {

// Register handlers on server() before start(). Stops and joins on scope exit.
class TestServer {
 public:
  explicit TestServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("test server cannot bind " + host_);
    listening_.start(server_);
  }

  void stop() { listening_.stop(); }

  int port() const { return port_; }
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

 private:
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  ListeningThread listening_;
};

// Accepts connections on 127.0.0.1 one after another; for each, reads the
// request head and hands the socket to `answer`, then closes it.
class RawServer {
 public:
  explicit RawServer(std::function<void(int socket)> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("raw server cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string head;
        char byte = 0;
        while (!head.ends_with("\r\n\r\n") && ::read(connection, &byte, 1) == 1) head += byte;
        if (!stop.stop_requested()) answer_(connection);
        ::close(connection);
      }
    });
  }
  ~RawServer() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static void send(int socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

 private:
  std::function<void(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace pixmora::testing
