#include "download/account_listing.h"

#include <algorithm>
#include <future>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pixmora {
namespace {

// A record left waiting on the stream while its producer goes on with work
// that nobody outside the run can see; settled before the next record, before
// anything reaches the disk or a failure is told, and at the latest when this
// goes, so that it never holds the stream against the run's last record.
class PendingOffer {
 public:
  PendingOffer(StatusStream& stream, Context ctx) : stream_(stream), ctx_(std::move(ctx)) {}
  PendingOffer(const PendingOffer&) = delete;
  PendingOffer& operator=(const PendingOffer&) = delete;
  ~PendingOffer() { (void)settle(); }

  // The cancellation error when the run was stopped before it could be placed.
  Result<void> place(const Status& record) {
    PIXMORA_CHECK(settle());
    ticket_ = stream_.place(record, ctx_);
    if (!ticket_) return std::unexpected(Context::canceledError());
    return {};
  }

  // Waits for the record to be taken; the cancellation error when the run
  // was stopped first. Nothing to wait for is a success.
  Result<void> settle() {
    auto ticket = std::exchange(ticket_, std::nullopt);
    if (ticket && !stream_.settle(*ticket, ctx_)) return std::unexpected(Context::canceledError());
    return {};
  }

 private:
  StatusStream& stream_;
  Context ctx_;
  std::optional<uint64_t> ticket_;
};

}  // namespace

Result<Listed> AccountListing::list(const Context& ctx, int64_t mediaCount, StatusStream& stream) {
  // A listing the service ends early (an empty page in the middle, say)
  // looks just like a whole one: only the count tells them apart. A listing
  // whose distinct media fall short of the count before it and of the count
  // after it is missing media; more than the count is media added
  // meanwhile. A short listing is never committed, so the queue of the last
  // whole listing stays.
  constexpr int kMostRelistings = 3;
  int64_t countBefore = mediaCount;
  bool listedShortBefore = false;
  for (int relistings = 0;; ++relistings) {
    auto tx = db_.BeginListing();
    if (!tx) return std::unexpected(Error::wrap("could not start transaction", tx.error()));
    PIXMORA_CHECK(listInto(ctx, *tx, countBefore, stream));
    auto distinct = tx->CountStaged();
    if (!distinct) return std::unexpected(Error::wrap("could not count the media listed", distinct.error()));
    auto countAfter = api_.GetMediaCount(ctx);
    if (!countAfter) {
      if (is(countAfter.error(), Context::canceledError())) return std::unexpected(countAfter.error());
      return std::unexpected(Error::wrap("could not fetch media count from api", countAfter.error()));
    }
    bool whole = *distinct >= std::min(countBefore, *countAfter);
    bool settled = countBefore == *countAfter && *distinct == *countAfter;
    if (settled || (whole && relistings >= kMostRelistings)) {
      PIXMORA_CHECK(tx->Commit());
      if (auto noted = db_.setKey(kQueueUnsettledKey, settled ? "0" : "1"); !noted) {
        return std::unexpected(Error::wrap("could not record how the listing ended", noted.error()));
      }
      return Listed{.settled = settled};
    }
    tx->Rollback();  // the queue stays that of the last whole listing
    int64_t counted = std::min(countBefore, *countAfter);
    countBefore = *countAfter;
    // Whole, but the account changed meanwhile: listed again at once.
    if (whole) continue;
    Error shortListing = Error::tagged(
        "the service counts " + std::to_string(counted) + " media but listed only " + std::to_string(*distinct),
        ErrTemporary);
    // Once more after the usual wait: a page the service dropped once is
    // usually whole the next time.
    Result<bool> again = false;
    if (!listedShortBefore) again = api_.retrier().again(ctx, 1, shortListing, "the listing");
    listedShortBefore = true;
    if (!again) return std::unexpected(again.error());
    if (!*again) return std::unexpected(Error(shortListing.message()));
  }
}

Result<bool> AccountListing::queueSettled(DB& db) {
  auto unsettled = PIXMORA_TRY(db.getKey(kQueueUnsettledKey));
  return !unsettled || *unsettled != "1";
}

Result<int64_t> AccountListing::listInto(const Context& ctx, Tx& tx, int64_t mediaCount, StatusStream& stream) {
  // A Tx given up on any way out rolls back, the queue as it was. The
  // listing replaces the queue: media the service no longer lists go with
  // the old rows, and only once the new listing is committed whole.
  if (auto emptied = tx.DeleteMedia(); !emptied) {
    return std::unexpected(Error::wrap("could not insert media into db", emptied.error()));
  }

  // The next page is on its way while this one is written: the service's
  // time and ours overlap. Leaving early cancels a fetch still under way.
  Context listing = ctx.child();
  std::future<Result<api::MediaPage>> pending;  // waited for after the cancel below
  struct CancelOnExit {
    Context& listing;
    ~CancelOnExit() { listing.cancel(); }
  } cancelOnExit{listing};
  auto fetch = [this, &listing](std::string marker) {
    return std::async(std::launch::async,
                      [this, listing, marker = std::move(marker)] { return api_.GetMedia(listing, marker); });
  };

  // A record waits on the stream while the next page is written: the
  // consumer's take and the store's insert overlap, and a record still
  // never tells of a row before that row is written. Each page is written
  // in a short transaction of its own, so that the store takes other
  // writes (a refreshed token) while the listing goes on.
  int64_t listed = 0;
  std::unordered_set<std::string> markers;  // those asked with so far in this listing
  PendingOffer preparing(stream, ctx);
  pending = fetch("");
  while (true) {
    auto page = pending.get();
    if (!page) {
      PIXMORA_CHECK(preparing.settle());
      return std::unexpected(Error::wrap("could not fetch media from api", page.error()));
    }
    if (page->media.empty()) {
      PIXMORA_CHECK(preparing.settle());
      return listed;
    }
    // A service that hands out a marker twice would be listed for ever.
    if (!markers.insert(page->nextMarker).second) {
      PIXMORA_CHECK(preparing.settle());
      return std::unexpected(
          Error("could not fetch media from api: the listing came back to marker \"" + page->nextMarker + "\""));
    }
    pending = fetch(page->nextMarker);
    std::vector<Media> rows;
    rows.reserve(page->media.size());
    for (api::Media& media : page->media) {
      rows.push_back(Media{.ID = std::move(media.ID),
                           .DirectoryID = std::move(media.DirectoryID),
                           .Filename = std::move(media.Filename),
                           .Size = media.Size,
                           .DownloadURL = std::move(media.DownloadURL),
                           .PlaybackURL = std::move(media.Video.Transcode.PlaybackURL),
                           .MD5Sum = std::move(media.MD5Sum)});
    }
    auto inserted = tx.InsertMedia(rows);
    PIXMORA_CHECK(preparing.settle());
    if (!inserted) {
      return std::unexpected(Error::wrap("could not insert media into db", inserted.error()));
    }
    for (size_t row = 0; row < rows.size(); ++row) {
      ++listed;
      PIXMORA_CHECK(
          preparing.place(Status{.Stage = RunStage::Preparing, .DownloadedFiles = listed, .TotalFiles = mediaCount}));
    }
  }
}

}  // namespace pixmora
