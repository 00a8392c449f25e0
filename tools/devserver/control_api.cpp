// The stand-in service's own controls under /_devserver/: the request log,
// the account as it is served, the faults, and tokens. Never logged.
#include "devserver/server_impl.h"

namespace pixmora::devserver {

void Server::Impl::handleControl(const std::string& what, const httplib::Request& req, httplib::Response& res) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  if (what == "log" && get) {
    res.status = 200;
    res.set_content(log.toJsonLines(), "application/x-ndjson");
  } else if (what == "log/clear" && post) {
    log.clear();
    res.status = 204;
  } else if (what == "account" && get) {
    Json dirs = Json::array();
    for (const Directory& d : account->directories())
      dirs.push_back(Json{{"id", d.id}, {"name", d.name}, {"parent_id", d.parentId}});
    Json media = Json::array();
    for (std::size_t i = 0; i < account->media().size(); ++i) {
      const Media& m = account->media()[i];
      media.push_back(Json{{"id", m.id},
                           {"directory_id", m.directoryId},
                           {"filename", m.filename},
                           {"size", m.size},
                           {"video", m.video},
                           {"md5sum", account->md5(i)},
                           {"path", account->directoryNames(m.directoryId)}});
    }
    setJson(res, 200,
            Json{{"user", Json{{"id", options.userId}, {"email", options.email}}},
                 {"client_id", options.clientId},
                 {"total_bytes", account->totalBytes()},
                 {"directories", dirs},
                 {"media", media}});
  } else if (what == "faults" && get) {
    res.status = 200;
    res.set_content(faultsToJson(*faults.current()), std::string(kJsonType));
  } else if (what == "faults" && post) {
    auto parsed = parseFaults(req.body);
    if (!parsed) {
      setError(res, 400, parsed.error());
      return;
    }
    faults.set(std::move(*parsed));
    res.status = 204;
  } else if (what == "tokens" && post) {
    Tokens t = tokens.issue();
    setJson(res, 200, Json{{"access_token", t.accessToken}, {"refresh_token", t.refreshToken}});
  } else if (what == "expire-tokens" && post) {
    tokens.expireAll();
    res.status = 204;
  } else if (what == "revoke-refresh-tokens" && post) {
    tokens.revokeAllRefresh();
    res.status = 204;
  } else {
    setError(res, 404, "not_found");
  }
}

}  // namespace pixmora::devserver
