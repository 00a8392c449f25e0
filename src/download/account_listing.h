// AccountListing: the account's media listed into a store's queue, checked
// against the service's count.
//
// A listing replaces the queue of the store it is given (DB::BeginListing),
// and only once it is whole: a listing short of the service's count is
// listed once more after the usual wait, and a short one is never
// committed, so that the queue stays that of the last whole listing. Pages
// are fetched one ahead of the one being written. While it lists, it
// offers a "preparing" record per media on the stream.
//
// Used by the export run (DownloadManager), into the program's store, and
// by the dry run (DryRun), into a store of its own. Used by one task at a
// time; the API and the DB outlive it.
#pragma once

#include <cstdint>

#include "api/api.h"
#include "common/context.h"
#include "common/error.h"
#include "db/db.h"
#include "download/report/status.h"

namespace pixmora {

class AccountListing {
 public:
  AccountListing(API& api, DB& db) : api_(api), db_(db) {}

  // Lists the account into the store's queue; `mediaCount` is the
  // service's count asked before. The cancellation error when `ctx` ends.
  Result<void> list(const Context& ctx, int64_t mediaCount, StatusStream& stream);

 private:
  // One pass over the listing into `tx`, which it empties first: the media listed.
  Result<int64_t> listInto(const Context& ctx, Tx& tx, int64_t mediaCount, StatusStream& stream);

  API& api_;
  DB& db_;
};

}  // namespace pixmora
