#include "net/http_client.h"

#include <curl/curl.h>
#include <curl/header.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/text.h"
#include "net/url.h"

namespace pixmora {

const Error ErrTemporary("temporary failure");

namespace {

// libcurl hands the body over in pieces of at most 16 KiB, whatever its
// receive buffer; a sink that writes and hashes does far better with large
// blocks, so pieces are gathered into blocks of up to kBlockBytes. A block
// goes to the sink when it is full, or when libcurl has read all that the
// socket held, so that a slow transfer still reaches the sink as it arrives.
constexpr size_t kBlockSize = kBlockBytes;
// Fewer system calls on a fast connection.
constexpr long kReceiveBufferSize = kReceiveBufferBytes;
constexpr int kMaxRedirects = 10;
// A buffered body is for small JSON answers; anything larger is an error,
// not a way for a peer to exhaust memory.
constexpr size_t kMaxBufferedBody = size_t{64} << 20;
// Pooled transfers kept idle, each with its connections and its buffers: as
// many as an export keeps going at once, so that each keeps its connection.
// A block grows only as far as the bodies it carried needed.
constexpr size_t kMaxIdleHandles = 32;
// Cancellation wakes the poll at once; this only bounds a lost wake-up.
constexpr int kPollTimeoutMs = 1000;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view standardReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header whose name or value holds a line break or a NUL would end the
// line early and let what follows pass for headers of its own: such a
// request is never sent. The value is not quoted, as it may hold a secret.
Result<void> checkHeaders(const HttpHeaders& headers) {
  auto breaksLine = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || breaksLine(name) || name.find(':') != std::string::npos) {
      return std::unexpected(Error("a header name is empty or holds a line break, a NUL or a colon"));
    }
    if (breaksLine(value)) {
      return std::unexpected(Error("the value of the header " + name + " holds a line break or a NUL"));
    }
  }
  return {};
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return equalsIgnoreCase(header.first, name); });
}

// Failures of the connection or the transfer, not of the request itself: a
// later attempt may well succeed. Certificate and protocol refusals are not.
bool isTemporary(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

class StringSink : public BodySink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Result<void> write(std::span<const std::byte> data) override {
    if (out_.size() + data.size() > kMaxBufferedBody) {
      return std::unexpected(Error("response body larger than 64 MiB"));
    }
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

 private:
  std::string& out_;
};

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets a cancelling thread wake a transfer blocked in curl_multi_poll. The
// handle may be gone by the time a late callback runs, hence the indirection.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;  // guarded by mutex; null once the handle is freed
  void wake() {
    std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// One transfer slot: an easy handle driven by a multi handle of its own, so
// that the calling thread can wait on its sockets and be woken. The multi
// handle keeps the slot's idle connections for the next request.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::vector<std::byte> block;  // gathers body pieces; capacity kept between requests

  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) { waker->multi = multi; }
  ~Handle() {
    {
      std::lock_guard lock(waker->mutex);
      waker->multi = nullptr;
    }
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// What one hop of a request collects while libcurl runs it.
struct Hop {
  CURL* easy = nullptr;  // the handle running the hop
  const Context* ctx = nullptr;
  const HttpClient::SinkChooser* chooseSink = nullptr;
  HttpResponseHead head;
  bool headComplete = false;
  bool bodyDecided = false;  // the body's destination is known
  bool followRedirect = false;
  bool mayRedirect = true;                  // the request's followRedirects
  BodySink* sink = nullptr;                 // where the body goes; nullptr discards it
  std::vector<std::byte>* block = nullptr;  // body bytes not yet handed to the sink
  std::optional<Error> sinkError;
  std::optional<std::string> headError;  // the answer's head cannot be trusted
  bool cancelled = false;

  // Hands the gathered bytes to the sink. False once the sink has failed.
  bool flush() {
    if (sinkError) return false;
    if (sink == nullptr || block->empty()) return true;
    auto written = sink->write(std::span<const std::byte>(*block));
    block->clear();
    if (!written) {
      sinkError = written.error();
      return false;
    }
    return true;
  }

  // Called once the head is complete, before the first body byte.
  void decideBody() {
    if (bodyDecided) return;
    bodyDecided = true;
    followRedirect = mayRedirect && isRedirect(head.status) && !head.header("Location").empty();
    if (!followRedirect && *chooseSink) sink = (*chooseSink)(head);
  }
};

// The final answer's headers as libcurl parsed them, in the order they came
// (an interim 1xx answer's are not among them). Values are trimmed again:
// libcurl 7.88 leaves the line's "\r" in a value that is empty.
HttpHeaders receivedHeaders(CURL* easy) {
  HttpHeaders headers;
  for (curl_header* header = curl_easy_nextheader(easy, CURLH_HEADER, -1, nullptr); header != nullptr;
       header = curl_easy_nextheader(easy, CURLH_HEADER, -1, header)) {
    headers.emplace_back(header->name, std::string(trim(header->value)));
  }
  return headers;
}

// Two lengths for one body: which bytes belong to it is anyone's guess.
// Each later length is held against the first one given.
std::optional<std::string> conflictingLengths(const HttpHeaders& headers) {
  const std::string* first = nullptr;
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoreCase(name, "Content-Length")) continue;
    if (first == nullptr) {
      first = &value;
    } else if (!first->empty() && value != *first) {
      return "conflicting Content-Length headers (" + *first + " and " + value + ")";
    }
  }
  return std::nullopt;
}

// libcurl parses the head itself but keeps no reason phrase: the status
// line is read here for it alone. The blank line that ends a final answer's
// head is where its status and headers are taken from libcurl, before the
// first byte of its body.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& hop = *static_cast<Hop*>(userdata);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: what an interim 1xx answer said is forgotten.
    hop.head = HttpResponseHead{};
    hop.headComplete = false;
    std::string_view rest = trim(line.substr(std::min(line.find(' '), line.size())));
    size_t space = rest.find(' ');
    hop.head.reason = space == std::string_view::npos ? "" : std::string(trim(rest.substr(space)));
    return size * count;
  }
  if (!trim(line).empty() || hop.headComplete) return size * count;  // a header, or a trailer
  long status = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return size * count;  // an interim answer: the final one follows
  hop.head.status = static_cast<int>(status);
  if (hop.head.reason.empty()) hop.head.reason = standardReason(hop.head.status);
  hop.head.headers = receivedHeaders(hop.easy);
  hop.headError = conflictingLengths(hop.head.headers);
  if (hop.headError) return 0;  // aborts the transfer
  hop.headComplete = true;
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& hop = *static_cast<Hop*>(userdata);
  size_t bytes = size * count;
  if (hop.ctx->done()) {
    hop.cancelled = true;
    return 0;  // aborts the transfer
  }
  hop.decideBody();
  if (hop.sink == nullptr) return bytes;
  std::vector<std::byte>& block = *hop.block;
  const auto* piece = reinterpret_cast<const std::byte*>(data);
  size_t left = bytes;
  while (left > 0) {
    size_t take = std::min(left, kBlockSize - block.size());
    block.insert(block.end(), piece, piece + take);
    piece += take;
    left -= take;
    if (block.size() == kBlockSize && !hop.flush()) return 0;  // aborts the transfer
  }
  return bytes;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(userdata);
  if (hop.ctx->done()) {
    hop.cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

void HttpRequest::setHeader(std::string_view name, std::string value) {
  removeHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

std::string HttpResponseHead::statusText() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::string HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

// Called by libcurl for every new TLS connection. The certificates join the
// context's store, which libcurl fills from the system's store as well
// (after this call in libcurl 7.88, before it from 8.3 on): both are trusted.
CURLcode addExtraAuthorities(CURL*, void* sslContext, void* authorities) {
  static_cast<const TrustedAuthorities*>(authorities)->addTo(static_cast<SSL_CTX*>(sslContext));
  return CURLE_OK;
}

struct HttpClient::Impl {
  const HttpClientOptions options;
  CurlSlist resolve;  // options.resolve as libcurl takes it; read-only once made

  // DNS answers and TLS sessions are shared by all slots; connections are not.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMutex;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by poolMutex

  explicit Impl(HttpClientOptions clientOptions) : options(std::move(clientOptions)) {
    globalInit();
    for (const std::string& entry : options.resolve) {
      curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
      if (next != nullptr) {
        (void)resolve.release();
        resolve.reset(next);
      }
    }
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
          static_cast<Impl*>(self)->shareLocks[data].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->shareLocks[data].unlock(); });
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    idle.clear();
    curl_share_cleanup(share);
  }

  std::unique_ptr<Handle> borrow() {
    {
      std::lock_guard lock(poolMutex);
      if (!idle.empty()) {
        auto handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>();
    if (handle->easy == nullptr || handle->multi == nullptr) return nullptr;
    curl_easy_setopt(handle->easy, CURLOPT_SHARE, share);
    return handle;
  }

  void giveBack(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(poolMutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  Result<HttpResponseHead> run(const Context& ctx, HttpRequest request, const SinkChooser& chooseSink);
  Result<void> runHop(Handle& handle, const Context& ctx, const Url& url, const HttpRequest& request, Hop& hop);
};

Result<void> HttpClient::Impl::runHop(Handle& handle, const Context& ctx, const Url& url, const HttpRequest& request,
                                      Hop& hop) {
  CURL* easy = handle.easy;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  CurlSlist headers;
  // Back to defaults; live connections, the share and caches stay. Reset
  // again on the way out, before the buffers above go, so that the handle
  // keeps no pointer into this call.
  curl_easy_reset(easy);
  struct ResetOnExit {
    CURL* easy;
    ~ResetOnExit() { curl_easy_reset(easy); }
  } resetOnExit{easy};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer.data());
  curl_easy_setopt(easy, CURLOPT_URL, url.text.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // settings come from Settings, not the environment
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options.connectLimit).count()));
  // Less than a byte a second over the whole limit: nothing is arriving.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallLimit.count()));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "pixmora-exporter");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  if (options.extraAuthorities) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &addExtraAuthorities);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustedAuthorities*>(options.extraAuthorities.get()));
  }
  if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  append("Expect:");  // no 100-continue round trip before a form
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  std::weak_ptr<Waker> weakWaker = handle.waker;
  Context::Registration wakeOnCancel = ctx.onCancel([weakWaker] {
    if (auto waker = weakWaker.lock()) waker->wake();
  });

  CURLcode result = CURLE_OK;
  curl_multi_add_handle(handle.multi, easy);
  for (;;) {
    if (ctx.done()) {
      hop.cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode code = curl_multi_perform(handle.multi, &running);
    if (code != CURLM_OK) {
      curl_multi_remove_handle(handle.multi, easy);
      return std::unexpected(Error(request.method + " \"" + url.redacted + "\": " + curl_multi_strerror(code)));
    }
    // What the socket held has been read: the sink gets it now.
    if (!hop.flush()) break;
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(handle.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    code = curl_multi_poll(handle.multi, nullptr, 0, kPollTimeoutMs, nullptr);
    if (code != CURLM_OK) {
      curl_multi_remove_handle(handle.multi, easy);
      return std::unexpected(Error(request.method + " \"" + url.redacted + "\": " + curl_multi_strerror(code)));
    }
  }
  // Removing a transfer that is still running closes its connection, so an
  // aborted body never leaks into the next request on that connection.
  curl_multi_remove_handle(handle.multi, easy);

  // The bytes that arrived before a cancellation or a failure still reach the
  // sink: it keeps everything received so far.
  hop.flush();
  if (hop.cancelled || ctx.done()) return std::unexpected(*ctx.err());
  if (hop.sinkError) return std::unexpected(*hop.sinkError);
  std::string where = request.method + " \"" + url.redacted + "\": ";
  if (hop.headError) return std::unexpected(Error(where + *hop.headError));
  if (result != CURLE_OK) {
    std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer.data()) : curl_easy_strerror(result);
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
      long verifyResult = X509_V_OK;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
      detail = untrustedCertificate(url.host, verifyResult);
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // libcurl names the connect limit's expiry so; anything else is the stall limit.
      bool connecting = detail.find("Connection timed out") != std::string::npos ||
                        detail.find("Connection time-out") != std::string::npos;
      detail = connecting ? "no connection within " + std::to_string(options.connectLimit.count()) + " s"
                          : "nothing received for " + std::to_string(options.stallLimit.count()) + " s";
    }
    if (isTemporary(result)) return std::unexpected(Error::tagged(where + detail, ErrTemporary));
    return std::unexpected(Error(where + detail));
  }
  // A body that never came (HEAD, 204, an empty body) still gets its sink
  // chosen, so that the caller sees the head exactly once.
  hop.decideBody();
  return {};
}

Result<HttpResponseHead> HttpClient::Impl::run(const Context& ctx, HttpRequest request, const SinkChooser& chooseSink) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  Url url = PIXMORA_TRY(parseUrl(request.url));
  PIXMORA_CHECK(checkHeaders(request.headers));

  std::unique_ptr<Handle> handle = borrow();
  if (!handle) return std::unexpected(Error("could not create an HTTP transfer"));

  for (int redirects = 0;; ++redirects) {
    if (url.scheme != "http" && url.scheme != "https") {
      return std::unexpected(
          Error(request.method + " \"" + url.redacted + "\": unsupported protocol scheme \"" + url.scheme + "\""));
    }
    Hop hop;
    hop.easy = handle->easy;
    hop.ctx = &ctx;
    hop.chooseSink = &chooseSink;
    hop.mayRedirect = request.followRedirects;
    hop.block = &handle->block;
    handle->block.clear();
    auto done = runHop(*handle, ctx, url, request, hop);
    if (!done) {
      // A failed handle may hold a broken connection; start afresh next time.
      return std::unexpected(done.error());
    }
    if (!hop.followRedirect) {
      giveBack(std::move(handle));
      return std::move(hop.head);
    }
    if (redirects == kMaxRedirects) {
      return std::unexpected(Error(request.method + " \"" + url.redacted + "\": stopped after 10 redirects"));
    }
    Url next = PIXMORA_TRY(resolveUrl(url, hop.head.header("Location")));
    // Credentials stay with the host they were meant for, and never travel
    // in the clear to anything but this machine. Once dropped, never re-added.
    if (!sameOrSubdomain(url, next) || (next.scheme == "http" && !isLoopbackHost(next.host))) {
      removeHeader(request.headers, "Authorization");
      removeHeader(request.headers, "Cookie");
    }
    int status = hop.head.status;
    if ((status == 301 || status == 302 || status == 303) && request.method != "GET" && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      removeHeader(request.headers, "Content-Type");
      removeHeader(request.headers, "Content-Length");
    }
    request.url = next.text;
    url = std::move(next);
  }
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) {
  HttpResponse response;
  StringSink sink(response.body);
  auto head = stream(ctx, request, [&](const HttpResponseHead&) -> BodySink* { return &sink; });
  if (!head) return std::unexpected(head.error());
  static_cast<HttpResponseHead&>(response) = std::move(*head);
  return response;
}

Result<HttpResponseHead> HttpClient::stream(const Context& ctx, const HttpRequest& request,
                                            const SinkChooser& chooseSink) {
  return impl_->run(ctx, request, chooseSink);
}

}  // namespace pixmora
