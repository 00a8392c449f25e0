/*
 * Runs the API client's download and quota calls against a development server and checks the
 * results together with what the server logged. The download test sets its faults once and then
 * depends on the order of its three downloads: a whole file, a missing one and a failing one. An
 * in-memory sink collects the bodies, so they can be compared with the account's own bytes.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "api/api.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::EndpointFault;
using devserver::FaultAction;

// Appends block after block, so text from an earlier call stays in place when a sink is used
// again.
class StringSink : public BodySink {
 public:
  Result<void> write(std::span<const std::byte> data) override {
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string bytes;
};

TEST(DownloadMedia, WritesEveryByteOrReportsTheStatus) {
  testing::ServiceFixture f{devserver::Options{}};
  Context ctx = Context::background();
  devserver::Faults faults;
  const auto& media = f.server.account().media();
  faults.missing = devserver::MediaSet::of({media[1].id});
  // The whole file and the missing one use up the skip of 2, so the 500 meets the third download;
  // another download added before it would shift the fault.
  faults.endpoints.push_back(EndpointFault{
      .endpoint = Endpoint::Download, .action = FaultAction::Status, .status = 500, .skip = 2, .times = 1});
  f.server.setFaults(faults);
  f.signIn();

  // The largest file, so that it arrives in several blocks.
  size_t big = 0;
  for (size_t i = 0; i < media.size(); ++i) {
    // Index 1 is passed over because that file was made missing above.
    if (media[i].size > media[big].size && i != 1) big = i;
  }
  StringSink whole;
  auto ok = f.api->DownloadMedia(ctx, f.server.downloadUrl(media[big]), whole);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(whole.bytes == f.server.account().bytes(big));

  StringSink nothing;
  auto missing = f.api->DownloadMedia(ctx, f.server.downloadUrl(media[1]), nothing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().same(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found");

  auto failing = f.api->DownloadMedia(ctx, f.server.downloadUrl(media[big]), nothing);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "unexpected status code: 500 Internal Server Error");
  // Both failed calls were given this sink, so neither let its error body through.
  EXPECT_EQ(nothing.bytes, "");
}

// Settings may give the service's address with a final "/"; the requests
// go to the same paths either way.
TEST(Api, ABaseUrlWithATrailingSlashReachesTheSamePaths) {
  testing::ServiceFixture f;
  f.signIn();
  Context ctx = Context::background();
  API slashed(f.services->client, f.server.apiUrl() + "/");
  auto used = slashed.GetQuota(ctx);
  ASSERT_TRUE(used.has_value()) << used.error().message();
  auto plain = f.api->GetQuota(ctx);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*used, *plain);
  auto log = f.server.requestLog();
  // The two quota calls are the newest entries; whatever came before them does not matter here.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].path, "/my/quota");
  EXPECT_EQ(log[log.size() - 1].path, "/my/quota");
}

}  // namespace
}  // namespace pixmora
