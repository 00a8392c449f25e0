// The authorisation host's side of the stand-in service: the sign-in page
// (which approves at once, or refuses under the fault), sign-out and the
// token endpoint.
#include <cstdint>

#include "devserver/server_impl.h"
#include "devserver/url_coding.h"

namespace pixmora::devserver {

namespace {

// What follows the prefix must be exactly the decimal text of a listed port: if 8000 is listed,
// "8000" passes, while "8000/" and "08000" fail.
bool validRedirect(const std::string& uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!uri.starts_with(kPrefix)) return false;
  std::string_view port = std::string_view(uri).substr(kPrefix.size());
  for (int p : kRedirectPorts)
    if (port == std::to_string(p)) return true;
  return false;
}

}  // namespace

// The client and the redirect address are checked before anything is sent there: those two
// failures get a plain 400, later ones an error parameter on the redirect.
void Server::Impl::authorize(const httplib::Request& req, httplib::Response& res, const Faults& f) {
  std::string redirect = req.get_param_value("redirect_uri");
  if (req.get_param_value("client_id") != options.clientId) {
    res.status = 400;
    res.set_content("unknown client_id\n", "text/plain");
    return;
  }
  if (!validRedirect(redirect)) {
    res.status = 400;
    res.set_content("redirect_uri is not allowed\n", "text/plain");
    return;
  }
  std::string statePart;
  // The parameter arrives decoded, so it is encoded again: a raw "&" in it would start another
  // parameter.
  if (req.has_param("state")) statePart = "&state=" + formEncode(req.get_param_value("state"));
  if (req.get_param_value("response_type") != "code") {
    res.set_redirect(redirect + "?error=unsupported_response_type" + statePart, 302);
    return;
  }
  if (f.denyAuthorization) {
    res.set_redirect(redirect + "?error=access_denied" + statePart, 302);
    return;
  }
  // The code is stored with its state, empty when absent, which token() must present again.
  std::string code = tokens.newCode(req.get_param_value("state"));
  res.set_redirect(redirect + "?code=" + code + statePart, 302);
}

void Server::Impl::logout(const httplib::Request& req, httplib::Response& res) {
  std::string redirect = req.get_param_value("redirect_uri");
  if (!validRedirect(redirect)) {
    res.status = 400;
    res.set_content("redirect_uri is not allowed\n", "text/plain");
    return;
  }
  // The token store is left alone: signing out revokes no token.
  res.set_redirect(redirect, 302);
}

void Server::Impl::token(const httplib::Request& req, httplib::Response& res, const Faults& f,
                         std::optional<FaultAction> mangle, LoggedRequest& entry) {
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    setError(res, 400, "invalid_request");
    return;
  }
  FormFields form = parseForm(req.body);
  // Logged before the checks below, so requests they refuse show their fields too.
  for (const auto& [key, value] : form) entry.form.emplace_back(key, key == "client_secret" ? "***" : value);
  const std::string* clientId = formValue(form, "client_id");
  const std::string* clientSecret = formValue(form, "client_secret");
  const std::string* grant = formValue(form, "grant_type");
  // Tested before the grant, so that wrong credentials use up neither a code nor a refresh token.
  if (clientId == nullptr || *clientId != options.clientId || clientSecret == nullptr || *clientSecret != secret) {
    setError(res, 401, "invalid_client");
    return;
  }
  if (grant == nullptr) {
    setError(res, 400, "invalid_request");
    return;
  }
  if (*grant == "authorization_code") {
    const std::string* code = formValue(form, "code");
    const std::string* state = formValue(form, "state");
    // A code is good for one exchange, right or wrong.
    if (code == nullptr || !tokens.redeemCode(*code, state == nullptr ? std::string() : *state)) {
      setError(res, 400, "invalid_grant");
      return;
    }
  } else if (*grant == "refresh_token") {
    const std::string* refreshToken = formValue(form, "refresh_token");
    // A missing token counts as Unknown without asking the store; only Redeemed goes on to a new
    // pair.
    switch (refreshToken == nullptr ? TokenStore::Refresh::Unknown
                                    : tokens.redeemRefresh(*refreshToken, f.refuseRefresh)) {
      case TokenStore::Refresh::Unknown:
        setError(res, 400, "invalid_grant");
        return;
      case TokenStore::Refresh::Refused:
        setError(res, f.refuseRefreshStatus, "invalid_grant");
        return;
      case TokenStore::Refresh::Redeemed:
        break;
    }
  } else {
    setError(res, 400, "unsupported_grant_type");
    return;
  }
  // Only a refresh takes the tokens chosen by the faults; a code exchange gets random ones.
  Tokens t = *grant == "refresh_token" ? tokens.issue(f.refreshAccessToken, f.refreshRefreshToken) : tokens.issue();
  // Whole seconds, rounded down: a lifetime count of 1500 gives 1, and 900 gives 0. Without the
  // fault 3600 is announced and accept() checks no age.
  std::uint64_t expires = f.tokenLifetime ? static_cast<std::uint64_t>(f.tokenLifetime->count() / 1000) : 3600;
  setJson(res, 200,
          Json{{"access_token", t.accessToken},
               {"refresh_token", t.refreshToken},
               {"token_type", "bearer"},
               {"expires_in", expires},
               {"scope", "user images"}});
  // By now the code or old refresh token is spent and the new pair is stored, whatever the client
  // can read of the mangled answer.
  if (mangle) mangleJson(res, *mangle, Json{{"access_token", 12345}, {"refresh_token", true}});
}

}  // namespace pixmora::devserver
