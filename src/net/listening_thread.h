// ListeningThread: runs the accept loop of a bound httplib::Server on a
// thread of its own, the way every server of this tree is started.
//
// start() returns only once the server runs (or its loop has already ended),
// because httplib's stop() does nothing to a server that is not running yet:
// a stop() that came too early would leave the loop running and the join
// waiting forever.
//
// Threads: start(), stop() and the destructor are called by the owner's
// thread. The server must outlive the ListeningThread (or its stop()).
//
// Header-only so that the stand-in service, which links none of the
// program's libraries, uses the same code.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace pixmora {

class ListeningThread {
 public:
  ListeningThread() = default;
  ~ListeningThread() { stop(); }
  ListeningThread(const ListeningThread&) = delete;
  ListeningThread& operator=(const ListeningThread&) = delete;

  // Serves `server`, already bound (bind_to_port or bind_to_any_port), until
  // stop(). Returns once it accepts connections. Does nothing when started
  // before.
  void start(httplib::Server& server) {
    if (server_ != nullptr) return;
    server_ = &server;
    thread_ = std::jthread([this, &server] {
      server.listen_after_bind();
      ended_ = true;
    });
    while (!server.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  bool started() const { return server_ != nullptr; }

  // Stops the server and waits until its loop and its workers have ended.
  // `whileStopping` runs after the server was told to stop and before the
  // wait: where a worker may be held up by a peer, it lets go of it. Safe to
  // call more than once and when never started.
  void stop(const std::function<void()>& whileStopping = {}) {
    if (server_ == nullptr || !thread_.joinable()) return;
    server_->stop();
    if (whileStopping) whileStopping();
    thread_.join();
  }

 private:
  httplib::Server* server_ = nullptr;
  std::atomic<bool> ended_ = false;  // the loop has returned, whether it ran or not
  std::jthread thread_;
};

}  // namespace pixmora
