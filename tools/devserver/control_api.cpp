// The stand-in service's own controls under /_devserver/: the request log,
// the account as it is served and its edits, the faults, and tokens. Never
// logged.
#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "devserver/server_impl.h"

namespace pixmora::devserver {

namespace {

// The body of an edit: a JSON object with exactly these members, each a
// text or, for "ids", a list of texts.
struct EditBody {
  // readEdit() fills only the members its keys name; the others stay empty, so a command must read
  // just those it asked for.
  std::string id, name, parentId, directoryId;
  std::vector<std::string> ids;
};

std::expected<EditBody, std::string> readEdit(const std::string& body, std::initializer_list<std::string_view> keys) {
  // With exceptions turned off, broken JSON yields a discarded value, which is reported like any
  // body that is not an object.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the body is not a JSON object");
  // Unknown members are looked for before missing ones, so a misspelt {"id": "d1", "nme": "x"} is
  // answered "unknown member nme" rather than "missing member name".
  for (const auto& [key, value] : doc.items()) {
    if (std::ranges::find(keys, std::string_view(key)) == keys.end()) return std::unexpected("unknown member " + key);
  }
  EditBody edit;
  for (std::string_view key : keys) {
    if (!doc.contains(key)) return std::unexpected("missing member " + std::string(key));
    const Json& value = doc.at(key);
    if (key == "ids") {
      if (!value.is_array()) return std::unexpected("ids must be a list of texts");
      // An empty list passes and leaves `ids` empty; whether that is an acceptable edit is up to
      // the account method that receives it.
      for (const Json& id : value) {
        if (!id.is_string()) return std::unexpected("ids must be a list of texts");
        edit.ids.push_back(id.get<std::string>());
      }
      continue;
    }
    if (!value.is_string()) return std::unexpected(std::string(key) + " must be a text");
    std::string text = value.get<std::string>();
    if (key == "id") edit.id = std::move(text);
    if (key == "name") edit.name = std::move(text);
    if (key == "parent_id") edit.parentId = std::move(text);
    if (key == "directory_id") edit.directoryId = std::move(text);
  }
  return edit;
}

}  // namespace

void Server::Impl::handleControl(const std::string& what, const httplib::Request& req, httplib::Response& res) {
  // HEAD is treated as GET. The method is part of each condition below, so a known path with the
  // wrong method falls through to the final 404.
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  if (what == "log" && get) {
    res.status = 200;
    res.set_content(log.toJsonLines(), "application/x-ndjson");
  } else if (what == "log/clear" && post) {
    log.clear();
    res.status = 204;
  } else if (what == "account" && get) {
    // Holding one version keeps the directories, media and total consistent with each other while
    // an edit replaces the current account.
    std::shared_ptr<const Account> account = currentAccount();
    Json dirs = Json::array();
    for (const Directory& d : account->directories())
      dirs.push_back(Json{{"id", d.id}, {"name", d.name}, {"parent_id", d.parentId}});
    Json media = Json::array();
    // The loop goes by position because md5() takes an index. The values come straight from the
    // account, not through mediaJson(), so listing faults do not show: unlisted media appear, with
    // their true size and MD5 sum.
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
  } else if (post && (what == "rename-directory" || what == "move-directory" || what == "move-media" ||
                      what == "remove-media")) {
    // The keys given here must cover the members the lambda below reads for the same command. The
    // last branch can only be "remove-media", since the enclosing condition admits just these
    // four.
    std::expected<EditBody, std::string> body = what == "rename-directory" ? readEdit(req.body, {"id", "name"})
                                                : what == "move-directory" ? readEdit(req.body, {"id", "parent_id"})
                                                : what == "move-media"     ? readEdit(req.body, {"ids", "directory_id"})
                                                                           : readEdit(req.body, {"ids"});
    if (!body) {
      setError(res, 400, body.error());
      return;
    }
    // The edit is passed as a function from one version to the next, so editAccount decides which
    // version it applies to. All four branches return the same expected type, which the lambda's
    // deduced return type requires.
    std::expected<void, std::string> done = editAccount([&](const Account& a) {
      if (what == "rename-directory") return a.withDirectoryRenamed(body->id, body->name);
      if (what == "move-directory") return a.withDirectoryMoved(body->id, body->parentId);
      if (what == "move-media") return a.withMediaMoved(body->ids, body->directoryId);
      return a.withMediaRemoved(body->ids);
    });
    // A well-formed body can still be refused by the account, for instance for an unknown id; the
    // account's own text becomes the 400 answer.
    if (!done) {
      setError(res, 400, done.error());
      return;
    }
    res.status = 204;
  } else if (what == "faults" && get) {
    res.status = 200;
    res.set_content(faultsToJson(*faults.current()), std::string(kJsonType));
  } else if (what == "faults" && post) {
    // The body is parsed in full before faults.set is reached, so a refused one leaves the faults
    // in force untouched.
    auto parsed = parseFaults(req.body);
    if (!parsed) {
      setError(res, 400, parsed.error());
      return;
    }
    faults.set(std::move(*parsed));
    res.status = 204;
  } else if (what == "tokens" && post) {
    // This hands out a token pair without the authorisation page or a code, and like the other
    // controls asks for no bearer token.
    Tokens t = tokens.issue();
    setJson(res, 200, Json{{"access_token", t.accessToken}, {"refresh_token", t.refreshToken}});
  } else if (what == "expire-tokens" && post) {
    // The same call serves the listing fault that expires tokens; refresh tokens have their own
    // command below.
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
