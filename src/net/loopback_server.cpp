#include "net/loopback_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace pixmora {
namespace {

constexpr const char* kHost = "127.0.0.1";
// A connection that opens and sends nothing (a browser's speculative
// connect) is dropped after this long, so that stop() never waits longer.
constexpr time_t kReadTimeoutSeconds = 2;
constexpr size_t kHandlerThreads = 2;
constexpr size_t kMaxRequestBody = 64 * 1024;

// Gives access to the listening socket, which httplib closes only when it
// has served: a server that is opened and dropped unserved must close it.
class Server : public httplib::Server {
 public:
  void closeListener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }
};

// Why 127.0.0.1:port cannot be bound, asked of the system directly since
// httplib reports only that it failed.
std::string bindFailure(int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reason = "cannot bind";
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    reason = std::strerror(errno);
  } else if (::listen(sock, 1) != 0) {
    reason = std::strerror(errno);
  }
  ::close(sock);
  return reason;
}

}  // namespace

std::string LoopbackRequest::queryValue(std::string_view key) const {
  for (const auto& [name, value] : query) {
    if (name == key) return value;
  }
  return {};
}

struct LoopbackServer::Impl {
  Server server;
  LoopbackHandler handler;
  bool serving = false;  // owner's thread only
  bool stopped = false;  // owner's thread only
  std::atomic<bool> listenEnded = false;
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::open(int port) {
  auto impl = std::make_unique<Impl>();
  Server& server = impl->server;
  // SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, which would let
  // two listeners share one port instead of the second moving on.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_address_family(AF_INET);
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_payload_max_length(kMaxRequestBody);
  server.new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };

  int bound = port;
  bool ok = false;
  if (port == 0) {
    bound = server.bind_to_any_port(kHost);
    ok = bound > 0;
  } else {
    ok = server.bind_to_port(kHost, port);
  }
  if (!ok) {
    server.closeListener();
    return std::unexpected(Error("listen tcp 127.0.0.1:" + std::to_string(port) +
                                 ": bind: " + bindFailure(port)));
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), bound));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::serve(LoopbackHandler handler) {
  if (impl_->serving || impl_->stopped) return;
  impl_->serving = true;
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  impl->server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    LoopbackRequest request;
    request.method = req.method;
    request.path = req.path;
    request.query.assign(req.params.begin(), req.params.end());
    LoopbackResponse response;
    impl->handler(request, response);
    res.status = response.status;
    res.set_content(response.body, response.contentType.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });
  thread_ = std::jthread([impl] {
    impl->server.listen_after_bind();
    impl->listenEnded = true;
  });
  // stop() only reaches a server that has started running.
  while (!impl->server.is_running() && !impl->listenEnded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->serving) {
    impl_->server.stop();
    if (thread_.joinable()) thread_.join();
  }
  impl_->server.closeListener();
}

}  // namespace pixmora
