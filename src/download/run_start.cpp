/*
 * Opens a run and works out the account-based names its folders need. The opening steps go from
 * the cheapest check to the call to the service, and the first failure ends them with an error
 * already worded for the user. The folder name is built from the address that the store's
 * credentials give.
 */
#include "download/run_start.h"

#include <utility>

#include "download/naming/directories.h"
#include "download/naming/file_names.h"

namespace pixmora {

// The lock is held in a local until the last step succeeds, so an early return gives it up again;
// on success it moves into the result.
Result<RunStart> RunStart::begin(const Context& ctx, API& api, StoreLock* storeLock, const std::string& destination,
                                 std::string work) {
  // An empty destination would put the tree below the file system's root.
  if (destination.empty()) {
    return std::unexpected(Error::wrap("no destination directory", Error("choose a directory to export into")));
  }
  StoreLock::Hold held;
  if (storeLock != nullptr) {
    auto hold = storeLock->hold();
    if (!hold) return std::unexpected(Error::wrap("could not start the export", hold.error()));
    held = std::move(*hold);
  }
  auto opened = Destination::open(destination, std::move(work));
  if (!opened) return std::unexpected(Error::wrap("could not start the export", opened.error()));
  auto count = api.GetMediaCount(ctx);
  if (!count) return std::unexpected(Error::wrap("could not fetch media count from api", count.error()));
  return RunStart{.held = std::move(held), .destination = std::move(*opened), .mediaCount = *count};
}

// A failed read and a store without credentials are both errors, told apart by the inner message.
Result<std::string> signedInEmail(DB& store) {
  auto credentials = store.GetCredentials();
  if (!credentials) {
    return std::unexpected(Error::wrap("could not get credentials for root folder name", credentials.error()));
  }
  if (!credentials->has_value()) {
    return std::unexpected(Error::wrap("could not get credentials for root folder name", Error("not signed in")));
  }
  return (*credentials)->UserEmail;
}

std::string removedFolderFor(const std::string& email, bool foldsCase) {
  std::string name = removedFolderName(email);
  return foldsCase ? fatSafeName(name) : name;
}

}  // namespace pixmora
