#include "net/loopback_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/listening_thread.h"

namespace pixmora {
namespace {

constexpr const char* kHost = "127.0.0.1";
// A connection that opens and sends nothing (a browser's speculative
// connect) is dropped after this long, so that stop() never waits longer.
constexpr time_t kReadTimeoutSeconds = 2;
constexpr size_t kHandlerThreads = 2;
constexpr size_t kMaxRequestBody = 64 * 1024;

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
  httplib::Server server;
  LoopbackHandler handler;
  bool serving = false;  // owner's thread only
  bool stopped = false;  // owner's thread only
  // The bound listening socket, -1 once it is httplib's to close. httplib
  // closes it only when a running server stops, so one opened and never
  // served closes it here.
  int unservedListener = -1;  // owner's thread only
  ListeningThread listening;
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::open(int port) {
  auto impl = std::make_unique<Impl>();
  httplib::Server& server = impl->server;
  // SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, which would let
  // two listeners share one port instead of the second moving on. The
  // options are set on the socket about to be bound; httplib closes it when
  // the bind fails, so it is the listener exactly when open() succeeds.
  server.set_socket_options([listener = &impl->unservedListener](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listener = sock;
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
    impl->unservedListener = -1;  // closed by httplib
    return std::unexpected(Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + bindFailure(port)));
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), bound));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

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
  impl->unservedListener = -1;  // httplib's from now on
  impl->listening.start(impl->server);
}

void LoopbackServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->listening.stop();
  if (impl_->unservedListener >= 0) ::close(impl_->unservedListener);
  impl_->unservedListener = -1;
}

}  // namespace pixmora
