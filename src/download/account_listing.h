// AccountListing: the account's media listed into a store's queue, checked
// against the service's count.
//
// A listing replaces the queue of the store it is given (DB::BeginListing),
// and only once it is whole: a listing whose distinct media fall short of
// the service's count is listed once more after the usual wait, and a
// short one is never committed, so that the queue stays that of the last
// whole listing. The listing's markers are positions: a media deleted
// behind the listing shifts the rest, and a live one is missed. So a
// listing settles only when the count before and after it and its distinct
// media all agree; one that does not is listed again, up to three times,
// and then committed as it is, whole but unsettled: removals are then not
// to be judged from it. Pages are fetched one ahead of the one being
// written. While it lists, it offers a "preparing" record per media on the
// stream. The store keeps whether its queue settled (kQueueUnsettledKey).
//
// Used by the export run (DownloadManager), into the program's store, and
// by the dry run (DryRun), into a store of its own. Used by one task at a
// time; the API and the DB outlive it.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/api.h"
#include "common/context.h"
#include "common/error.h"
#include "db/db.h"
#include "download/report/status.h"

namespace pixmora {

// What a listing came to.
struct Listed {
  // The account stood still while it was listed: files it no longer holds
  // may be told removed at the service.
  bool settled = true;
  // Why removals are not judged from an unsettled listing.
  static constexpr std::string_view kUnsettled =
      "the account changed while it was listed; removals are judged on the next run";
};

class AccountListing {
 public:
  // The store's key that holds "1" while its queue comes from a listing
  // that did not settle.
  static constexpr const char* kQueueUnsettledKey = "queue_unsettled";

  AccountListing(API& api, DB& db) : api_(api), db_(db) {}

  // Lists the account into the store's queue; `mediaCount` is the
  // service's count asked before. The cancellation error when `ctx` ends.
  Result<Listed> list(const Context& ctx, int64_t mediaCount, StatusStream& stream);
  // Whether the store's queue comes from a listing that settled.
  static Result<bool> queueSettled(DB& db);

 private:
  // One pass over the listing into `tx`, which it empties first: the media listed.
  Result<int64_t> listInto(const Context& ctx, Tx& tx, int64_t mediaCount, StatusStream& stream);

  API& api_;
  DB& db_;
};

}  // namespace pixmora
