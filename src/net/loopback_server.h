// LoopbackServer: a small HTTP server on 127.0.0.1, over cpp-httplib.
//
// The sign-in flows use it as the one-shot redirect listener: open() binds
// the port (so that a taken port is known at once), serve() starts answering
// every request, whatever its method and path, with one handler, and stop()
// closes the listener (the port is free again) and waits until the answers
// in flight are written out. Each connection carries one request.
//
// Threads: serve() starts one accepting thread, owned and joined by the
// server, and a few handler threads; the handler runs on those, so it must
// be safe to call from several threads at once. open(), serve(), stop() and
// the destructor are called by the owner's thread. The handler and whatever
// it refers to must outlive stop().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pixmora {

struct LoopbackRequest {
  std::string method;
  std::string path;
  // Decoded query parameters, sorted by key; values of a repeated key keep
  // the order sent.
  std::vector<std::pair<std::string, std::string>> query;

  // The first value of `key`, or empty when absent.
  std::string queryValue(std::string_view key) const;
};

struct LoopbackResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using LoopbackHandler = std::function<void(const LoopbackRequest&, LoopbackResponse&)>;

class LoopbackServer {
 public:
  // Binds 127.0.0.1:port (0 picks a free port). A port in use fails with
  // "listen tcp 127.0.0.1:<port>: bind: Address already in use".
  static Result<std::unique_ptr<LoopbackServer>> open(int port);

  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }

  // Starts answering requests with `handler`. Called at most once; returns
  // when the server accepts connections.
  void serve(LoopbackHandler handler);

  // Closes the listener and every connection once its answer is written,
  // then joins the server's threads. Safe to call more than once.
  void stop();

 private:
  struct Impl;
  LoopbackServer(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace pixmora
