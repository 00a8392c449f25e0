// Services: the program's long-lived objects, made once and joined in the
// order they depend on each other: the HTTP client, the credential manager,
// the authorised client, the service client, the directory resolver and
// the download manager.
//
// App keeps one for the life of the program; tests and benchmarks make their
// own around a store of theirs. The store and the logger outlive it; the
// members are destroyed in reverse order, the download manager (which joins
// its runs) first.
#pragma once

#include <errno.h>

#include <memory>

#include "api/api.h"
#include "auth/auth_manager.h"
#include "auth/client.h"
#include "common/context.h"
#include "common/logger.h"
#include "common/settings.h"
#include "db/db.h"
#include "db/store_lock.h"
#include "download/naming/directories.h"
#include "download/manager.h"
#include "net/http_client.h"
#include "net/retry.h"

namespace pixmora {

struct Services {
  Services(DB& db, const Settings& settings, const Context& mainCtx, Logger& logger, HttpClientOptions network = {})
      : httpClient(withLimits(std::move(network), settings)),
        authManager(db, httpClient, settings, logger),
        client(httpClient, authManager, Retrier(RetryPolicy::fromSettings(settings), &logger)),
        api(client, settings.apiUrl),
        onceClient(httpClient, authManager),
        onceApi(onceClient, settings.apiUrl),
        directories(api),
        storeLock(settings.lockPath(), program_invocation_short_name),
        downloadManager(api, db, directories, mainCtx, logger, &storeLock) {}

  HttpClient httpClient;
  AuthManager authManager;
  Client client;
  API api;
  // The window's account figures: one attempt each, since the user waits on
  // them and the page offers a Retry of its own; a failure shows at once
  // instead of after a minute of waits in between.
  Client onceClient;
  API onceApi;
  directoriesRepo directories;
  StoreLock storeLock;  // held by an export, a sign-in and a sign-out
  DownloadManager downloadManager;
};

}  // namespace pixmora
