// Client: the authorised HTTP client, through which every request to the
// service's API goes on the user's behalf.
//
// It takes the current credentials from the AuthManager, puts the user's id
// wherever the URL says ":userid", adds "Authorization: Bearer <token>", and
// after an answer 401 has the manager refresh the token and sends the
// request again (at most three refreshes per request; a fourth 401 ends it
// with ErrInvalidAuth). A temporary failure (no connection, a stall, 408,
// 429, 5xx) is tried again as the Retrier says; Stream leaves that to its
// caller, whose sink has seen part of a body. The token travels only over HTTPS or to a loopback
// address; anything else fails before a byte is sent.
//
// Threads: any number at once. Client holds no lock and no state of its own;
// each request carries the credentials it took at its start. The HttpClient
// and the AuthManager are shared, not owned, and must outlive the Client.
#pragma once

#include <functional>
#include <string>

#include "auth/auth_manager.h"
#include "common/context.h"
#include "common/error.h"
#include "net/http_client.h"
#include "net/retry.h"

namespace pixmora {

// The URL without its query or user info, for log lines and messages.
std::string redactedUrl(const std::string& url);

class Client {
 public:
  Client(HttpClient& inner, AuthManager& authManager, Retrier retrier = Retrier())
      : inner_(inner), authManager_(authManager), retrier_(retrier) {}

  // How requests through this client are tried again.
  const Retrier& retrier() const { return retrier_; }

  // Any answer but 401, whatever its status, with the whole body read; a
  // temporary status is given back once the attempts are used up. Errors:
  // ErrInvalidAuth (nobody signed in, credentials not valid, refresh refused,
  // 401 after three refreshes), the manager's other errors, a bad URL, a
  // transport failure or the context's own error, each unchanged.
  Result<HttpResponse> Get(const Context& ctx, const std::string& url);
  // As Get, with no body.
  Result<HttpResponse> Head(const Context& ctx, const std::string& url);
  // A GET that gives back the head of any answer but 401 and streams the
  // body of a 200 answer into `sink`; other bodies are discarded. Tried
  // once: the caller decides what another attempt does with its sink. The sink
  // sees one body at most, the final answer's: a 200 ends the request, so
  // no later attempt can follow it. Errors as Get's, and the sink's error
  // or the context's error, unchanged, when the copy stops (the sink keeps
  // the bytes it got).
  Result<HttpResponseHead> Stream(const Context& ctx, const std::string& url, BodySink& sink);
  // A GET with `headers` added whose sink `chooseSink` picks from the head
  // of the final answer (401s excepted); tried once.
  Result<HttpResponseHead> StreamWith(const Context& ctx, const std::string& url, const HttpHeaders& headers,
                                      const HttpClient::SinkChooser& chooseSink);

 private:
  // Get and Head: one request through sendAuthorized, its whole body read.
  Result<HttpResponse> sendWhole(const Context& ctx, std::string method, const std::string& url);
  // Sends `request` through `attempt` (which gives the answer's status)
  // with the bearer header, refreshing after each 401.
  using Attempt = std::function<Result<int>(const HttpRequest&)>;
  Result<void> sendAuthorized(const Context& ctx, HttpRequest request, const Attempt& attempt);

  HttpClient& inner_;
  AuthManager& authManager_;
  Retrier retrier_;
};

}  // namespace pixmora
