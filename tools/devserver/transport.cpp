#include "devserver/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pixmora::devserver {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;  // bytes per write of a download
constexpr std::size_t kCoalesce = 64 * 1024;          // answers up to this size leave in one send

// One connection: reads through a small buffer, collects what is written
// until the answer is complete (or large), then sends it at once.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, int readTimeoutMs) : sock_(sock), readTimeoutMs_(readTimeoutMs) {
    out_.reserve(kCoalesce);
  }

  bool is_readable() const override { return inPos_ < inLen_ || pollFor(POLLIN, readTimeoutMs_); }
  // Sends block (with the socket's send time-out), so there is nothing to wait for.
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (inPos_ < inLen_) return take(ptr, size);
    // Whatever is pending must reach the peer before waiting on it (an
    // interim "100 Continue", for one).
    if (!flush()) return -1;
    if (size >= sizeof in_) return receive(ptr, size);
    ssize_t n = receive(in_, sizeof in_);
    if (n <= 0) return n;
    inPos_ = 0;
    inLen_ = static_cast<std::size_t>(n);
    return take(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (raw_) return static_cast<ssize_t>(size);  // the answer that is not sent
    if (skip_ > 0) {                              // bytes that sendFile has already put on the wire
      std::size_t n = std::min(size, skip_);
      skip_ -= n;
      return static_cast<ssize_t>(n);
    }
    if (failed_) return -1;
    if (out_.size() + size <= kCoalesce) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!sendAll(ptr, size)) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (remotePort_ < 0) address(::getpeername, remoteIp_, remotePort_);
    ip = remoteIp_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (localPort_ < 0) address(::getsockname, localIp_, localPort_);
    ip = localIp_;
    port = localPort_;
  }
  socket_t socket() const override { return sock_; }

  bool flush() { return out_.empty() || sendAll(nullptr, 0); }

  // The bytes that go out instead of the current answer; see answerRaw.
  void replaceAnswer(std::string bytes) { raw_ = std::move(bytes); }
  // Sends the replacement, if any; true when there was one.
  bool sendReplacement() {
    if (!raw_) return false;
    std::string bytes = std::move(*raw_);
    raw_.reset();
    flush();
    sendAll(bytes.data(), bytes.size());
    return true;
  }

  // Waits for the next request of a kept-alive connection; false when the
  // peer is gone, the wait is over or the server stops.
  bool awaitRequest(int keepAliveMs, const std::atomic<socket_t>& listening) {
    if (inPos_ < inLen_) return true;
    if (!flush()) return false;
    for (int waited = 0; waited < keepAliveMs; waited += 50) {
      if (listening == INVALID_SOCKET) return false;
      if (pollFor(POLLIN, 50)) return true;
    }
    return false;
  }

  // Sends `length` bytes of file `fd` from `offset` without copying them
  // through this process; the next `length` bytes written are then skipped.
  bool sendFile(int fd, std::uint64_t offset, std::size_t length) {
    // The head waits in the socket for the file's first bytes: one segment.
    if (!out_.empty() && !sendAll(nullptr, 0, MSG_MORE)) return false;
    off_t at = static_cast<off_t>(offset);
    std::size_t left = length;
    while (left > 0) {
      ssize_t n = ::sendfile(sock_, fd, &at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      left -= static_cast<std::size_t>(n);
    }
    skip_ += length;
    return true;
  }

  // True once the peer has closed its end (or the socket failed).
  bool peerClosed() const {
    pollfd p{.fd = sock_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return true;
    char byte = 0;
    return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // The connection ends with a reset: no FIN, no lingering bytes.
  void resetOnClose() {
    linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(sock_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    reset_ = true;
  }
  bool resetting() const { return reset_; }

 private:
  ssize_t take(char* ptr, std::size_t size) {
    std::size_t n = std::min(size, inLen_ - inPos_);
    std::memcpy(ptr, in_ + inPos_, n);
    inPos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Reads what has arrived, else waits up to the read time-out for it.
  ssize_t receive(char* ptr, std::size_t size) {
    bool waited = false;
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
        if (!pollFor(POLLIN, readTimeoutMs_)) return -1;
        waited = true;
        continue;
      }
      return n;
    }
  }

  bool pollFor(short events, int timeoutMs) const {
    pollfd p{.fd = sock_, .events = events, .revents = 0};
    for (;;) {
      int n = ::poll(&p, 1, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }

  // Sends the collected bytes followed by `extra`, all of it.
  bool sendAll(const char* extra, std::size_t extraSize, int flags = 0) {
    iovec parts[2] = {{out_.data(), out_.size()}, {const_cast<char*>(extra), extraSize}};
    std::size_t first = out_.empty() ? 1 : 0;
    std::size_t count = extraSize == 0 ? 1 : 2;
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = parts + first;
      msg.msg_iovlen = count - first;
      ssize_t n = ::sendmsg(sock_, &msg, MSG_NOSIGNAL | flags);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        out_.clear();
        return false;
      }
      auto sent = static_cast<std::size_t>(n);
      while (first < count && sent >= parts[first].iov_len) sent -= parts[first++].iov_len;
      if (first < count) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
        parts[first].iov_len -= sent;
      }
    }
    out_.clear();
    return true;
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = -1;
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int sock_;
  int readTimeoutMs_;
  // The addresses do not change while connected: asked for once.
  mutable std::string remoteIp_, localIp_;
  mutable int remotePort_ = -1, localPort_ = -1;
  char in_[16 * 1024];
  std::size_t inPos_ = 0;
  std::size_t inLen_ = 0;
  std::string out_;
  std::size_t skip_ = 0;
  bool failed_ = false;
  bool reset_ = false;
  std::optional<std::string> raw_;
};

// The connection whose request this worker thread is answering.
thread_local ConnectionStream* current_connection = nullptr;

char* chunkBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
  return buffer.get();
}

bool readInto(const Transfer& t, std::uint64_t offset, char* out, std::size_t n) {
  if (!t.fd) return t.account->read(t.index, offset, out, n);
  while (n > 0) {
    ssize_t got = ::pread(t.fd->get(), out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Waits until `bytes` may have gone out at the transfer's rate.
bool pace(const Transfer& t, std::uint64_t bytes) {
  using namespace std::chrono;
  auto due = t.started + duration_cast<steady_clock::duration>(
                             duration<double>(static_cast<double>(bytes) / static_cast<double>(t.rate)));
  while (steady_clock::now() < due) {
    if (t.stopping != nullptr && t.stopping->load()) return false;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(due - steady_clock::now(), milliseconds(50)));
  }
  return true;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void ServingServer::closeConnections() {
  std::lock_guard lock(connectionsMutex_);
  for (int sock : connections_) ::shutdown(sock, SHUT_RDWR);
}

bool ServingServer::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard lock(connectionsMutex_);
    connections_.insert(sock);
  }
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval sendTimeout{.tv_sec = write_timeout_sec_, .tv_usec = static_cast<suseconds_t>(write_timeout_usec_)};
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  const int readTimeoutMs = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
  const int keepAliveMs = static_cast<int>(keep_alive_timeout_sec_ * 1000);

  bool ok = false;
  bool reset = false;
  {
    ConnectionStream stream(sock, readTimeoutMs);
    current_connection = &stream;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.awaitRequest(keepAliveMs, svr_sock_)) break;
      bool closed = false;
      ok = process_request(stream, /*close_connection=*/left == 1, closed, nullptr);
      if (stream.sendReplacement()) break;  // the peer cannot tell where it ended
      if (!stream.flush()) ok = false;
      if (!ok || closed) break;
    }
    current_connection = nullptr;
    reset = stream.resetting();
  }
  {
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(sock);
  }
  if (!reset) ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

void answerRaw(std::string bytes) {
  if (current_connection != nullptr) current_connection->replaceAnswer(std::move(bytes));
}

void serveTransfer(httplib::Response& res, Transfer transfer, const std::string& contentType) {
  auto t = std::make_shared<Transfer>(std::move(transfer));
  t->started = std::chrono::steady_clock::now();
  res.set_content_provider(static_cast<std::size_t>(t->size), contentType,
                           [t](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (t->cutAfter && offset >= *t->cutAfter) {
                               if (t->reset && current_connection != nullptr) current_connection->resetOnClose();
                               return false;
                             }
                             if (t->stallAt && offset >= *t->stallAt) {
                               // Nothing more is sent until the client gives up or the server stops.
                               while (!(t->stopping != nullptr && t->stopping->load()) &&
                                      !(current_connection != nullptr && current_connection->peerClosed())) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               }
                               return false;
                             }
                             std::size_t n = std::min(length, kChunk);
                             if (t->stallAt)
                               n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *t->stallAt - offset));
                             if (t->rate != 0) n = std::min<std::size_t>(n, std::max<std::uint64_t>(1, t->rate / 20));
                             if (t->cutAfter)
                               n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *t->cutAfter - offset));
                             char* buffer = chunkBuffer();
                             if (t->fd && t->rate == 0 && current_connection != nullptr) {
                               // The written bytes are only counted: sendFile has sent them.
                               return current_connection->sendFile(t->fd->get(), offset, n) && sink.write(buffer, n);
                             }
                             if (!readInto(*t, offset, buffer, n)) return false;
                             if (t->rate != 0 && !pace(*t, offset + n)) return false;
                             return sink.write(buffer, n);
                           });
}

}  // namespace pixmora::devserver
