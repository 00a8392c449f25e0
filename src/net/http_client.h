// HttpClient: the program's one HTTP client, a thin layer over libcurl.
//
// One instance is made at start and shared by every thread; it keeps idle
// connections for reuse (keep-alive), has no overall time-out, keeps no
// cookies, follows at most ten redirects over HTTP and HTTPS only, and never
// carries the Authorization header to another host on a redirect. Every
// request is bound to a Context: cancelling it aborts the request or the
// transfer promptly (the waiting thread is woken at once) with the context's
// error itself, so that is(err, Context::canceledError()) holds.
//
// A connection not made within the connect limit, or a transfer that
// receives nothing for the stall limit, fails. Failures that another attempt
// may not meet (no connection, a stall, a cut transfer, a reset) are marked:
// is(err, ErrTemporary) holds for them, and their text is unchanged.
//
// Transfers run on the calling thread; no thread is made per request. A
// small pool of transfer slots keeps the idle connections.
//
// Memory: each transfer holds at most kReceiveBufferBytes (libcurl's
// receive buffer) and kBlockBytes (the block a body is handed to its sink
// in), besides libcurl's and the TLS library's own per-connection state;
// 32 transfers at once hold at most 12 MiB of such buffers. Errors of the
// transport read `GET "http://host:port/path": <reason>`: the query and any
// user info are left out, since they may hold secrets. A certificate that
// is refused reads `GET "https://host:port/path": the certificate of host is
// not trusted (certificate has expired)`. Certificates are always checked:
// against the system's store, and the extra authorities of the options.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "net/trusted_authorities.h"

namespace pixmora {

// Bytes of a body handed to its sink at once, at the most: large enough for
// writing and hashing to cost little per byte.
inline constexpr size_t kBlockBytes = size_t{256} << 10;
// What one recv() may take.
inline constexpr long kReceiveBufferBytes = 128L * 1024;

// Marks a transport failure that a later attempt may not meet.
extern const Error ErrTemporary;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  HttpHeaders headers;          // set replaces a header of the same name
  std::string body;             // sent as is; for a form, the encoded form
  bool followRedirects = true;  // false: a 3xx is the answer, its body read like any other
  void setHeader(std::string_view name, std::string value);
};

// Status line and headers of a response.
struct HttpResponseHead {
  int status = 0;
  std::string reason;  // "Service Unavailable"; filled in when the server sent none
  HttpHeaders headers;
  // "503 Service Unavailable"
  std::string statusText() const;
  // The first header of that name, case-insensitively, or empty.
  std::string header(std::string_view name) const;
};

// A response whose body has been read whole.
struct HttpResponse : HttpResponseHead {
  std::string body;
};

// Where a streamed body goes. Receives the body in large blocks, in order,
// on the thread that called stream().
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Result<void> write(std::span<const std::byte> data) = 0;
};

struct HttpClientOptions {
  std::chrono::seconds connectLimit{30};  // a connection not made by then fails
  std::chrono::seconds stallLimit{60};    // a transfer receiving nothing that long fails
  // Trusted besides the system's store; none: the system's store alone.
  std::shared_ptr<const TrustedAuthorities> extraAuthorities;
  // Tests only: "HOST:PORT:ADDRESS" entries that reach HOST:PORT at ADDRESS
  // without asking the resolver (libcurl's resolve list), so that a name
  // that is not loopback can lead to a local service. Never read from the
  // environment.
  std::vector<std::string> resolve;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body into the response. For small
  // answers: a body over 64 MiB fails with "response body larger than 64 MiB".
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& request);

  // Sends the request and streams the body: once the head is known,
  // `chooseSink` picks where the body goes (nullptr discards it); it is
  // called once, for the final answer (not for redirects followed). The sink
  // gets blocks of up to 1 MiB, each as soon as the socket has been drained,
  // and on cancellation or failure still gets every byte received. A sink's
  // error ends the transfer and is returned as it is. An answer with two
  // different Content-Length headers is refused before its body is read.
  using SinkChooser = std::function<BodySink*(const HttpResponseHead&)>;
  Result<HttpResponseHead> stream(const Context& ctx, const HttpRequest& request, const SinkChooser& chooseSink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pixmora
