// Serving the bytes of one media over a kept-alive connection, fast: large
// writes straight from the generator or the file, optional pacing and cuts.
// Internal to the stand-in service; nothing outside tools/devserver uses it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>

#include "devserver/devserver.h"

namespace pixmora::devserver {

// Owns an open file descriptor; -1 when opening failed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Transfer {
  std::shared_ptr<const Account> account;
  std::size_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t rate = 0;                       // bytes per second; 0: as fast as possible
  std::optional<std::uint64_t> cutAfter;        // close the connection after this many bytes
  std::optional<std::uint64_t> stallAt;         // send nothing from this byte on, the connection kept open
  bool reset = false;                           // a cut resets the connection instead of closing it
  std::shared_ptr<FileDescriptor> fd;           // the file of a folder account, else null
  const std::atomic<bool>* stopping = nullptr;  // the server is stopping: give up pacing
  std::chrono::steady_clock::time_point started{};
};

// The HTTP server the stand-in runs on. It serves each connection through a
// stream of its own that answers a request with as few system calls as it
// can: the head and a small body leave in one send, file bytes by sendfile,
// and nothing ever raises SIGPIPE in the host process.
//
// Why it derives from httplib::Server, the one class here that reaches past
// the library's public interface (process_and_close_socket, process_request
// and the time-out members): the public interface never hands a handler its
// connection, and the stand-in needs the connection for what it is there to
// test: answers that are not HTTP at all (answerRaw), connections reset
// mid-body, sendfile for folder accounts, and ending at stop() connections
// whose peer stalls. Tied to the library's version (0.11) by that; the TLS
// server (tls.h) stays on the public interface and does without those.
class ServingServer : public httplib::Server {
 public:
  // Ends every connection being served, so that a worker blocked on a peer
  // that neither reads nor writes lets go at once. Called after stop().
  void closeConnections();

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::mutex connectionsMutex_;
  std::set<int> connections_;  // guarded by connectionsMutex_: sockets being served
};

// Sends `bytes` as they stand in place of the answer to the request being
// handled on this thread (whatever the handler puts in its Response is
// dropped), then closes the connection: status line, headers and body are
// the caller's, so they may be anything, cut short included.
void answerRaw(std::string bytes);

// Makes `res` stream the transfer's bytes as its body.
void serveTransfer(httplib::Response& res, Transfer transfer, const std::string& contentType);

}  // namespace pixmora::devserver
