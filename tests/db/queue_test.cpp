#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "common/settings.h"
#include "db/db.h"
#include "support/temp_dir.h"

namespace pixmora {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

Media media(std::string id, int64_t size = 1) {
  return Media{.ID = id,
               .DirectoryID = "d" + id,
               .Filename = id + ".jpg",
               .Size = size,
               .DownloadURL = "https://api/" + id,
               .PlaybackURL = "",
               .MD5Sum = ""};
}

class QueueTest : public ::testing::Test {
 protected:
  TempDir home;
  std::unique_ptr<DB> db = open(Settings::databaseUri(home.path().string()));

  static std::unique_ptr<DB> open(const std::string& uri) {
    auto opened = DB::NewDB(uri);
    EXPECT_TRUE(opened.has_value());
    EXPECT_TRUE((*opened)->CreateTables().has_value());
    return std::move(*opened);
  }

  void insert(std::initializer_list<Media> rows) {
    auto tx = db->BeginListing();
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    for (const Media& row : rows) ASSERT_TRUE(tx->InsertMedia(row).has_value());
    auto committed = tx->Commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
  }

  std::vector<std::string> walk() {
    std::vector<std::string> ids;
    std::string cursor;
    while (true) {
      auto next = db->GetNextDownload(cursor);
      EXPECT_TRUE(next.has_value());
      if (!next.has_value() || !next->has_value()) return ids;
      cursor = (*next)->ID;
      ids.push_back(cursor);
    }
  }
};

TEST_F(QueueTest, EmptyQueue) {
  EXPECT_FALSE(db->GetNextDownload("").value().has_value());
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{0, 0}));
  EXPECT_TRUE(db->DeleteMedia().has_value());
}

TEST_F(QueueTest, WalksIdsInTextOrderAndSkipsTheEmptyId) {
  insert({media("a", 3), media("9", 5), media("10", 7), media("", 11)});
  EXPECT_EQ(walk(), (std::vector<std::string>{"10", "9", "a"}));
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{.Files = 4, .Bytes = 26}));
}

TEST_F(QueueTest, RowsReadBackWholeAndEmptyTextsStayTexts) {
  Media video{.ID = "v1",
              .DirectoryID = "dir 1",
              .Filename = "clip + me.mp4",
              .Size = 5'000'000'000,
              .DownloadURL = "https://api/v1",
              .PlaybackURL = "https://api/v1/playback",
              .MD5Sum = "0123456789abcdef0123456789abcdef"};
  insert({video, media("p1")});
  EXPECT_EQ(db->GetNextDownload("").value(), media("p1"));
  EXPECT_EQ(db->GetNextDownload("p1").value(), video);
  EXPECT_FALSE(db->GetNextDownload("v1").value().has_value());
}

TEST_F(QueueTest, InsertingAQueuedIdReplacesItsRow) {
  insert({media("1", 10), media("2", 20)});
  Media changed = media("1", 99);
  changed.Filename = "renamed.jpg";
  insert({changed});
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{.Files = 2, .Bytes = 119}));
  EXPECT_EQ(db->GetNextDownload("").value(), changed);
}

TEST_F(QueueTest, WalkMeetsRowsInsertedAboveTheCursorOnly) {
  insert({media("b"), media("d")});
  auto first = db->GetNextDownload("");
  ASSERT_EQ((*first)->ID, "b");
  insert({media("a"), media("c")});
  auto second = db->GetNextDownload("b");
  EXPECT_EQ((*second)->ID, "c");
  EXPECT_EQ((*db->GetNextDownload("c"))->ID, "d");
  EXPECT_FALSE(db->GetNextDownload("d").value().has_value());
}

TEST_F(QueueTest, RowsAppearAtCommitAndRollbackKeepsNone) {
  insert({media("kept")});
  {
    auto tx = db->BeginListing();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->InsertMedia(media("pending")).has_value());
    // Another connection still sees the queue as it was.
    EXPECT_EQ(db->GetDownloadStats().value().Files, 1);
    tx->Rollback();
    EXPECT_FALSE(tx->Commit().has_value());
  }
  {
    auto dropped = db->BeginListing();
    ASSERT_TRUE(dropped->InsertMedia(media("dropped")).has_value());
  }  // given up without a commit
  EXPECT_EQ(walk(), std::vector<std::string>{"kept"});
  // The write lock went with the rollback: a new write succeeds at once.
  EXPECT_TRUE(db->DeleteMedia().has_value());
  EXPECT_EQ(db->GetDownloadStats().value().Files, 0);
}

TEST_F(QueueTest, SecondWriterWaitsForTheListingThenFailsBusy) {
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->InsertMedia(media("1")).has_value());  // takes the write lock

  auto start = std::chrono::steady_clock::now();
  auto write = db->SetCredentials(Credentials{.AccessToken = "t"});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "database is locked");
  EXPECT_GE(waited, 4500ms);
  // Reads go on meanwhile.
  EXPECT_EQ(db->GetDownloadStats().value().Files, 0);

  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_TRUE(db->SetCredentials(Credentials{.AccessToken = "t"}).has_value());
  EXPECT_EQ(db->GetDownloadStats().value().Files, 1);
}

TEST(QueueCommit, FailedCommitKeepsNothing) {
  // With a rollback journal, a reader's shared lock makes COMMIT fail busy.
  TempDir home;
  std::string path = (home / "q.db").string();
  auto opened = DB::NewDB("file:" + path + "?mode=rwc");
  ASSERT_TRUE(opened.has_value());
  DB& db = **opened;
  ASSERT_TRUE(db.CreateTables().has_value());

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM media;", nullptr, nullptr, nullptr), SQLITE_OK);

  auto tx = db.BeginListing();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->InsertMedia(media("1")).has_value());
  auto committed = tx->Commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(), "database is locked");

  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(db.GetDownloadStats().value(), (DownloadStats{0, 0}));
  EXPECT_TRUE(db.DeleteMedia().has_value());  // nothing still holds a lock
}

TEST_F(QueueTest, ConcurrentReadersAndOneWriter) {
  std::vector<Media> rows;
  for (int i = 0; i < 200; ++i) rows.push_back(media(std::to_string(1000 + i)));
  std::jthread writer([&] {
    auto tx = db->BeginListing();
    ASSERT_TRUE(tx.has_value());
    for (const Media& row : rows) ASSERT_TRUE(tx->InsertMedia(row).has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto stats = db->GetDownloadStats();
        ASSERT_TRUE(stats.has_value());
        EXPECT_TRUE(stats->Files == 0 || stats->Files == 200) << stats->Files;
      }
    });
  }
  writer.join();
  readers.clear();
  EXPECT_EQ(walk().size(), 200u);
}

}  // namespace
}  // namespace pixmora

namespace pixmora {
namespace {

TEST_F(QueueTest, ListingThatStartsByEmptyingReplacesTheQueueAtCommitOnly) {
  insert({media("old"), media("kept")});
  {
    auto tx = db->BeginListing();
    ASSERT_TRUE(tx->DeleteMedia().has_value());
    ASSERT_TRUE(tx->InsertMedia(media("kept")).has_value());
    EXPECT_EQ(walk(), (std::vector<std::string>{"kept", "old"}));  // not yet committed
    tx->Rollback();
  }
  EXPECT_EQ(walk(), (std::vector<std::string>{"kept", "old"}));
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx->DeleteMedia().has_value());
  ASSERT_TRUE(tx->InsertMedia(media("kept")).has_value());
  ASSERT_TRUE(tx->InsertMedia(media("new")).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(walk(), (std::vector<std::string>{"kept", "new"}));
}

}  // namespace
}  // namespace pixmora
