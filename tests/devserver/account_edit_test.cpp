// Edits of the stand-in service's account between two runs: directories
// renamed and moved, media moved and removed, through Server and through the
// control API, while the media keep their bytes.
#include <map>
#include <thread>

#include "support.h"

namespace pixmora::devserver::testing {
namespace {

// Adds two helpers to ServiceTest: one reads the account as a client sees it, the other edits it
// over HTTP.
class AccountEditTest : public ServiceTest {
 protected:
  // What an edit may change, the directory, beside what it must not, the sum of the bytes.
  struct Listed {
    std::string directoryId;
    std::string md5;
  };

  // Every media the listing shows now, walked page by page, by id.
  std::map<std::string, Listed> listAll(const std::string& token) {
    std::map<std::string, Listed> listed;
    std::string marker;
    // The bound ends the walk if the marker stops advancing; without it the same page would come
    // back for ever. The regular end is an empty page.
    for (int pages = 0; pages < 100; ++pages) {
      auto res = page(token, marker);
      EXPECT_EQ(res->status, 200);
      json items = json::parse(res->body);
      if (items.empty()) break;
      for (const json& m : items) {
        // Keyed by id, so a media sent on two pages counts once and the size of the map is the
        // number of distinct media.
        listed[m.at("id").get<std::string>()] = {m.at("directory_id").get<std::string>(),
                                                 m.at("md5sum").get<std::string>()};
      }
      // Names where the next page starts. The first request goes out with an empty marker.
      marker = res->get_header_value("X-End-Marker");
    }
    return listed;
  }

  // The result is false when no response came, so test it before reading the status.
  httplib::Result control(const std::string& what, const std::string& body) {
    return http->Post("/_devserver/" + what, body, "application/json");
  }
};

TEST_F(AccountEditTest, MediaKeepTheirBytesSumsAndTagsThroughEveryEdit) {
  const std::string token = signIn().accessToken;
  Faults faults;
  faults.downloadEtag = "v1";
  server.setFaults(faults);
  // A reference into the version before the edits. It is read again after them, so the server has
  // to keep that version alive.
  const Account& before = server.account();
  std::map<std::string, std::string> sums;
  // Sums are asked for by position but kept by id, since removing media shifts the positions.
  for (std::size_t i = 0; i < before.media().size(); ++i) sums[before.media()[i].id] = before.md5(i);
  const std::string etagOf7 = get("/files/7", token)->get_header_value("ETag");
  // The tag is made of the set text and the media's position, which counts from 0: media 7 is at
  // 6.
  EXPECT_EQ(etagOf7, "\"v1-6\"");

  // The order matters for the path checked below: d3 moves under d1 after the rename and so gets
  // "renamed dir" as its parent.
  ASSERT_TRUE(server.renameDirectory("d1", "renamed dir").has_value());
  ASSERT_TRUE(server.moveDirectory("d3", "d1").has_value());
  ASSERT_TRUE(server.moveMedia({"2", "3"}, "d7").has_value());
  ASSERT_TRUE(server.removeMedia({"1", "5"}).has_value());

  const Account& after = server.account();
  EXPECT_EQ(after.media().size(), 38u);
  EXPECT_EQ(after.directoryNames("d3"), (std::vector<std::string>{"root", "renamed dir", "slash/dir"}));
  // The version handed out before the edits is still whole.
  EXPECT_EQ(before.media().size(), 40u);
  EXPECT_EQ(before.directoryNames("d3"), (std::vector<std::string>{"root", "slash/dir"}));

  auto listed = listAll(token);
  ASSERT_EQ(listed.size(), 38u);
  EXPECT_FALSE(listed.contains("1"));
  EXPECT_FALSE(listed.contains("5"));
  EXPECT_EQ(listed.at("2").directoryId, "d7");
  EXPECT_EQ(listed.at("3").directoryId, "d7");
  // Downloads every remaining media and hashes what arrives, so the listed sum and the bytes
  // served are both held against the values from before the edits.
  for (const auto& [id, item] : listed) {
    EXPECT_EQ(item.md5, sums.at(id)) << id;
    auto file = get("/files/" + formEscape(id), token);
    ASSERT_EQ(file->status, 200) << id;
    EXPECT_EQ(md5Hex(file->body), sums.at(id)) << id;
  }
  // Media 7 now stands at position 4 and keeps its tag, so a transfer of it
  // resumed across the edit goes on.
  EXPECT_EQ(after.findMedia("7"), 4u);
  EXPECT_EQ(get("/files/7", token)->get_header_value("ETag"), etagOf7);
  EXPECT_EQ(get("/files/1", token)->status, 404);

  auto renamed = get(directoryPath("d1"), token);
  ASSERT_EQ(renamed->status, 200);
  EXPECT_EQ(json::parse(renamed->body), (json{{"id", "d1"}, {"name", "renamed dir"}, {"parent_id", "d0"}}));
  EXPECT_EQ(json::parse(get(directoryPath("d3"), token)->body).at("parent_id"), "d1");
  EXPECT_EQ(get(mediaPath(), token)->get_header_value("X-Total"), "38");
}

TEST_F(AccountEditTest, ControlApiMakesEachEditAndRefusesBadOnes) {
  EXPECT_EQ(control("rename-directory", R"({"id": "d7", "name": "Holidays"})")->status, 204);
  EXPECT_EQ(control("move-directory", R"({"id": "d7", "parent_id": "d8"})")->status, 204);
  EXPECT_EQ(control("move-media", R"({"ids": ["4"], "directory_id": "d7"})")->status, 204);
  EXPECT_EQ(control("remove-media", R"({"ids": ["9", "10"]})")->status, 204);
  // Kept as the state to compare with once all the refused edits have been sent.
  json account = json::parse(http->Get("/_devserver/account")->body);
  ASSERT_EQ(account.at("media").size(), 38u);
  for (const json& m : account.at("media")) {
    EXPECT_NE(m.at("id"), "9");
    EXPECT_NE(m.at("id"), "10");
    if (m.at("id") == "4") {
      // d7 was renamed to Holidays and then put below d8, which is named twin, so media 4 moved
      // into d7 has this path.
      EXPECT_EQ(m.at("path"), (json{"root", "twin", "Holidays"}));
    }
  }

  // Call, body and expected error. Several rows rest on the edits above: d8 cannot go below d7
  // because d7 is now below d8, and media 9 is gone. Lists that begin with a valid id, such as 4
  // and 9, show that the ids are checked before any is acted on.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"rename-directory", R"({"id": "d99", "name": "x"})", "no directory with the id d99"},
      {"move-directory", R"({"id": "d0", "parent_id": "d1"})", "the top directory d0 cannot be moved"},
      {"move-directory", R"({"id": "d8", "parent_id": "d7"})", "directory d8 cannot be moved below itself"},
      {"move-directory", R"({"id": "d8", "parent_id": "d8"})", "directory d8 cannot be moved below itself"},
      {"move-directory", R"({"id": "d8", "parent_id": "nowhere"})", "no directory with the id nowhere"},
      {"move-media", R"({"ids": ["4"], "directory_id": "d99"})", "no directory with the id d99"},
      {"move-media", R"({"ids": ["4", "9"], "directory_id": "d1"})", "no media with the id 9"},
      {"remove-media", R"({"ids": ["3", "404"]})", "no media with the id 404"},
      {"remove-media", R"({"ids": "3"})", "ids must be a list of texts"},
      {"remove-media", R"({"ids": ["3"], "all": true})", "unknown member all"},
      {"rename-directory", R"({"id": "d1"})", "missing member name"},
      {"rename-directory", R"({"id": "d1", "name": 5})", "name must be a text"},
      {"move-media", "[1, 2", "the body is not a JSON object"},
  };
  for (const auto& [what, body, error] : refused) {
    auto res = control(what, body);
    ASSERT_TRUE(res) << what << " " << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(json::parse(res->body), (json{{"error", error}})) << body;
  }
  // A refused edit changes nothing, not even its first ids.
  EXPECT_EQ(json::parse(http->Get("/_devserver/account")->body), account);
  // The edits answer to POST; a GET of the same path finds nothing.
  EXPECT_EQ(http->Get("/_devserver/remove-media")->status, 404);
}

TEST_F(AccountEditTest, EditsWhileServingAnswerFromOneVersionOrTheNext) {
  const std::string token = signIn().accessToken;
  const Account& first = server.account();
  const std::string sum = first.md5(*first.findMedia("12"));
  // Reads with a client of its own while this thread edits. A failed ASSERT inside leaves the
  // lambda alone, and a failed one outside still waits for the reader, as a jthread joins when
  // destroyed.
  std::jthread reader([&] {
    httplib::Client client(server.baseUrl());
    for (int i = 0; i < 40; ++i) {
      auto file = client.Get("/files/12", bearer(token));
      ASSERT_TRUE(file);
      ASSERT_EQ(file->status, 200);
      // Media 12 moves between directories all the while, yet each download must be whole and
      // unchanged.
      EXPECT_EQ(md5Hex(file->body), sum);
      auto listing = client.Get(mediaPath(), bearer(token));
      ASSERT_TRUE(listing);
      EXPECT_EQ(listing->status, 200);
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(server.renameDirectory("d9", "name " + std::to_string(i)).has_value());
    // Goes back and forth, to d1 in even rounds and to d0 in odd ones, so each round is a real
    // move.
    ASSERT_TRUE(server.moveMedia({"12"}, i % 2 == 0 ? "d1" : "d0").has_value());
    if (i < 10) {
      // Removes the ids 20 to 29 in the first ten rounds, which leaves 40 - 10 = 30 media.
      ASSERT_TRUE(server.removeMedia({std::to_string(20 + i)}).has_value());
    }
  }
  reader.join();
  EXPECT_EQ(server.account().media().size(), 30u);
  // The last round has i = 39.
  EXPECT_EQ(server.account().findDirectory("d9")->name, "name 39");
}

TEST(AccountEdit, NeedsAStartedServer) {
  // Constructed but not started, so there is no account to edit yet; the call returns an error.
  Server server(testOptions());
  EXPECT_EQ(server.removeMedia({"1"}).error(), "the server is not started");
}

}  // namespace
}  // namespace pixmora::devserver::testing
