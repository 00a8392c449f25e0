// A media larger than 4 GiB: listed with its size, its bytes served from any
// offset without the bytes before it being made.
#include "support.h"

namespace pixmora::devserver::testing {
namespace {

// Checks that sizes and offsets too large for 32 bits survive the listing, range downloads, a
// transfer cut short and error answers. The fixture sets up one small media and one of 4.5 GiB,
// then signs in and keeps the token for the tests. Expected bytes come from the account's own
// generator, read in the test process at the same offset, so no file of that size has to exist.
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
// Cut to 32 bits this would be 536870912, so the shift is done on a 64-bit value.
constexpr std::uint64_t kSize = std::uint64_t{4608} << 20;  // 4.5 GiB

Options largeMediaOptions() {
  Options options = testOptions();
  options.account.directories = {{.id = "d0", .name = "root", .parentId = ""}};
  options.account.media = {
      {.id = "1", .directoryId = "d0", .filename = "small.jpg", .size = 1000, .video = false},
      {.id = "2", .directoryId = "d0", .filename = "long take.mp4", .size = kSize, .video = true},
  };
  // Its MD5 would take the whole 4.5 GiB through the generator: not needed here.
  options.faults.md5Absent = MediaSet::everything();
  return options;
}

class LargeMediaTest : public ServiceTest {
 protected:
  LargeMediaTest() : ServiceTest(largeMediaOptions()) {}

  void SetUp() override {
    ServiceTest::SetUp();
    token = signIn().accessToken;
  }

  // Gives the expected bytes of the long media: the 1 is its position in the media list, not its
  // id, which is "2". A failed read is reported with its offset and the string is still returned,
  // as ASSERT_TRUE cannot be used in a function that returns a value.
  std::string generated(std::uint64_t offset, std::size_t length) const {
    std::string bytes(length, '\0');
    EXPECT_TRUE(server.account().read(1, offset, bytes.data(), length)) << offset;
    return bytes;
  }

  std::string token;
};

TEST_F(LargeMediaTest, IsListedWithItsWholeSize) {
  auto answer = page(token, "");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  json items = json::parse(answer->body);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["id"], "2");
  // A floating-point number would convert to uint64_t without complaint, so the JSON type is
  // checked before the value.
  ASSERT_TRUE(items[1]["size"].is_number_integer()) << items[1];
  EXPECT_EQ(items[1]["size"].get<std::uint64_t>(), kSize);
  // The raw text shows the spelling that parsing hides; the closing comma rules out further digits
  // or a fraction.
  EXPECT_NE(answer->body.find("\"size\":4831838208,"), std::string::npos) << answer->body;
}

TEST_F(LargeMediaTest, RangesPastFourGiBGetTheirBytesAndContentRange) {
  struct Case {
    std::string range;
    std::uint64_t first;
    std::uint64_t last;
  };
  // Both ends are inclusive. The suffix form -24 asks for the last 24 bytes, 4831838184 to
  // 4831838207.
  const std::vector<Case> cases = {
      {"bytes=4294979641-4295045176", kFourGiB + 12345, kFourGiB + 12345 + 65535},
      {"bytes=4294967286-4294967305", kFourGiB - 10, kFourGiB + 9},  // across 2^32
      {"bytes=4831837208-", kSize - 1000, kSize - 1},
      {"bytes=-24", kSize - 24, kSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers headers = bearer(token);
    headers.emplace("Range", c.range);
    auto answer = http->Get("/files/2", headers);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 206);
    EXPECT_EQ(answer->get_header_value("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/4831838208");
    const std::size_t length = static_cast<std::size_t>(c.last - c.first + 1);
    EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(length));
    ASSERT_EQ(answer->body.size(), length);
    EXPECT_EQ(answer->body, generated(c.first, length));
    // What an offset cut to 32 bits would have served instead.
    if (c.first >= kFourGiB) {
      // The first case is compared with the bytes at offset 12345. The range starting 10 bytes
      // below 4 GiB is left out, because the unsigned subtraction would wrap round.
      EXPECT_TRUE(answer->body != generated(c.first - kFourGiB, length)) << "the bytes 4 GiB earlier are the same";
    }
  }
}

TEST_F(LargeMediaTest, ACutCountsItsBytesFromTheRangeStartPastFourGiB) {
  Faults faults;
  faults.md5Absent = MediaSet::everything();
  faults.endpoints = {{.endpoint = Endpoint::Download, .action = FaultAction::Cut, .times = 1, .bytes = 3000}};
  server.setFaults(faults);
  const std::uint64_t first = std::uint64_t{4300} << 20;
  httplib::Headers headers = bearer(token);
  headers.emplace("Range", "bytes=" + std::to_string(first) + "-");
  std::string received;
  std::string contentRange;
  // After a cut the result holds no response to read, so the header and the bytes are collected in
  // the callbacks as they arrive.
  auto answer = http->Get(
      "/files/2", headers,
      [&](const httplib::Response& head) {
        contentRange = head.get_header_value("Content-Range");
        return true;
      },
      [&](const char* data, std::size_t length) {
        received.append(data, length);
        return true;
      });
  EXPECT_FALSE(answer);  // the connection ends before the announced length
  // The header still announces the 322961408 bytes up to the end of the media, though only 3000
  // arrive.
  EXPECT_EQ(contentRange, "bytes 4508876800-4831838207/4831838208");
  EXPECT_EQ(received, generated(first, 3000));
}

TEST_F(LargeMediaTest, ErrorsAndRedirectsToARangeRequestLeaveWholeWithTheirStatus) {
  // A resume past 4 GiB met by one of these must see it as it is, not as 416.
  struct Case {
    std::string name;
    Faults faults;
    bool withToken;
    int status;
    std::string body;
  };
  Faults busy;
  busy.endpoints = {{.endpoint = Endpoint::Download, .action = FaultAction::Status, .status = 503}};
  Faults missing;
  missing.missing = MediaSet::of({"2"});
  Faults redirect;
  redirect.downloadRedirect = true;
  const std::vector<Case> cases = {
      {"no token", {}, false, 401, R"({"error":"invalid_token"})"},
      {"busy", busy, true, 503, R"({"error":"injected","status":503})"},
      {"missing", missing, true, 404, R"({"error":"not_found"})"},
      {"redirected", redirect, true, 302, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setFaults(c.faults);
    httplib::Headers headers = c.withToken ? bearer(token) : httplib::Headers{};
    headers.emplace("Range", "bytes=4508876800-");
    auto answer = http->Get("/files/2", headers);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    // The range must not be applied to an error body. The not_found body has 21 bytes, so offset
    // 4508876800 would lie past its end and turn the 404 into a 416.
    EXPECT_FALSE(answer->has_header("Content-Range")) << answer->get_header_value("Content-Range");
    if (c.status == 302) {
      EXPECT_TRUE(answer->get_header_value("Location").starts_with("http://localhost:"));
    }
  }
}

}  // namespace
}  // namespace pixmora::devserver::testing
