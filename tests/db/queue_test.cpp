/*
 * Checks the download queue in a real SQLite store. A listing stages rows through the object
 * BeginListing returns, and they replace or join the queue only at Commit; a rollback, a dropped
 * listing or a failed commit leaves the queue as it was. Readers walk the queue by passing the
 * last id they got. Further connections opened directly through SQLite show what is locked and
 * when, and plant leftovers of a killed process.
 */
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

// Builds a row whose other fields follow from the id, so two calls with the same arguments compare
// equal and a row read back can be checked whole.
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
  // The order matters: db is opened on a path inside home, and since members are destroyed in
  // reverse, the store is closed before its directory goes.
  TempDir home;
  std::unique_ptr<DB> db = open(Settings::databaseUri(home.path().string()));

  // Static, since it runs while the fixture's members are still being initialised. Creating the
  // tables here means each test starts with an empty queue.
  static std::unique_ptr<DB> open(const std::string& uri) {
    auto opened = DB::NewDB(uri);
    EXPECT_TRUE(opened.has_value());
    EXPECT_TRUE((*opened)->CreateTables().has_value());
    return std::move(*opened);
  }

  // Stages the rows one by one and commits them as a single listing. It does not empty the queue
  // first, so rows already queued stay unless an id is repeated. A failing ASSERT leaves only this
  // helper, and the test goes on.
  void insert(std::initializer_list<Media> rows) {
    auto tx = db->BeginListing();
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    for (const Media& row : rows) ASSERT_TRUE(tx->InsertMedia(row).has_value());
    auto committed = tx->Commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
  }

  // Collects the ids in the order a download run meets them: the empty cursor asks for the first
  // row, and each id found becomes the next cursor. It stops when no row is left, or on an error,
  // so a failing store cannot make it loop for good.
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
  // value() strips the error layer; the optional inside it is empty because there is no next row,
  // which is not an error.
  EXPECT_FALSE(db->GetNextDownload("").value().has_value());
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{0, 0}));
  EXPECT_TRUE(db->DeleteMedia().has_value());
}

TEST_F(QueueTest, WalksIdsInTextOrderAndSkipsTheEmptyId) {
  // Ids compare as text, so "10" comes before "9". The empty id equals the starting cursor and is
  // never greater than it, so the walk misses that row, yet the totals count it: 3 + 5 + 7 + 11 =
  // 26.
  insert({media("a", 3), media("9", 5), media("10", 7), media("", 11)});
  EXPECT_EQ(walk(), (std::vector<std::string>{"10", "9", "a"}));
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{.Files = 4, .Bytes = 26}));
}

TEST_F(QueueTest, RowsReadBackWholeAndEmptyTextsStayTexts) {
  // The size is above what 32 bits hold, and the texts contain spaces and a plus sign, so
  // narrowing or re-encoding would show.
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
  // The new row takes the place of the old one rather than adding to it: 99 + 20 = 119 bytes in
  // two files.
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
  // "a" sorts below the cursor "b" and is passed over; "c" sorts above it and is met before "d".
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
    // A rollback ends the listing, so the commit after it has to report an error.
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

// A connection that will not wait at all for the write lock: it finds the
// lock free or fails at once.
class ImpatientConnection {
 public:
  explicit ImpatientConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // With no wait, a busy store returns an error immediately instead of hiding a lock that is
    // held for a short time.
    sqlite3_busy_timeout(db_, 0);
  }
  ~ImpatientConnection() { sqlite3_close(db_); }
  ImpatientConnection(const ImpatientConnection&) = delete;
  ImpatientConnection& operator=(const ImpatientConnection&) = delete;

  // SQLite's message for the statements' failure; empty when they ran.
  std::string exec(const std::string& sql) {
    // SQLite allocates the message and the caller must free it. It may stay null on failure, in
    // which case the general text for the result code is used; freeing null does nothing.
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    std::string text = rc == SQLITE_OK ? "" : (message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Between its pages a listing holds no lock: a refreshed token, written
// from another connection, finds the store free, however long the listing
// lasts; the queue stays that of the last listing until the new one is
// committed.
TEST_F(QueueTest, WritesOfOtherConnectionsGoOnWhileAListingIsUnderWay) {
  insert({media("old")});
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx.has_value());
  // Emptying is part of the listing too, so "old" must still be in the queue further down.
  ASSERT_TRUE(tx->DeleteMedia().has_value());
  const std::vector<Media> page{media("1"), media("2")};
  ASSERT_TRUE(tx->InsertMedia(page).has_value());

  ImpatientConnection other((home / ".pixmora.db").string());
  // An empty string means the write went through at once. It is tried after a page has been
  // staged, and again after the next one, to show that neither page left a lock behind.
  EXPECT_EQ(other.exec("INSERT OR REPLACE INTO kv (key, value) VALUES('other', 'written')"), "");
  ASSERT_TRUE(db->SetCredentials(Credentials{.AccessToken = "t1"}).has_value());
  ASSERT_TRUE(tx->InsertMedia(media("3")).has_value());
  ASSERT_TRUE(db->SetCredentials(Credentials{.AccessToken = "t2"}).has_value());
  EXPECT_EQ(other.exec("INSERT OR REPLACE INTO kv (key, value) VALUES('other', 'again')"), "");
  EXPECT_EQ(walk(), std::vector<std::string>{"old"});

  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(walk(), (std::vector<std::string>{"1", "2", "3"}));
  // Writes made outside the listing are kept by its commit: the later token and the later value
  // are both there.
  EXPECT_EQ(db->GetCredentials().value()->AccessToken, "t2");
  EXPECT_EQ(db->getKey("other").value(), "again");
}

// A listing whose process was killed leaves its pages staged: the next
// listing starts without them, and they never reach the queue.
TEST_F(QueueTest, PagesLeftByAListingThatNeverEndedAreClearedWhenTheNextBegins) {
  insert({media("kept")});
  {
    // Writes a row straight into the staging table and closes the connection, which leaves the
    // state of a listing that was never committed or rolled back.
    ImpatientConnection killed((home / ".pixmora.db").string());
    ASSERT_EQ(killed.exec("INSERT INTO media_listing (id, directory_id, filename, size, download_url, playback_url, "
                          "md5sum) VALUES('stale', 'd', 'stale.jpg', 1, 'https://api/stale', '', '')"),
              "");
  }
  EXPECT_EQ(walk(), std::vector<std::string>{"kept"});
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->InsertMedia(media("new")).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  // "stale" would have sorted after "new", so its absence shows that it was cleared when the
  // listing began.
  EXPECT_EQ(walk(), (std::vector<std::string>{"kept", "new"}));
}

// A page is staged whole or not at all; a failed one leaves the Tx open.
TEST_F(QueueTest, AFailedPageStagesNoneOfItsRows) {
  ImpatientConnection other((home / ".pixmora.db").string());
  // Refuses one row, as a full disk would refuse a write.
  ASSERT_EQ(other.exec("CREATE TRIGGER refuse BEFORE INSERT ON media_listing WHEN NEW.id = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx.has_value());
  // The refused row stands in the middle: "a" is inserted before the failure and has to be undone,
  // and "b" must not follow it.
  const std::vector<Media> failing{media("a"), media("bad"), media("b")};
  auto inserted = tx->InsertMedia(failing);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message(), "refused");
  ASSERT_EQ(other.exec("DROP TRIGGER refuse"), "");
  // The trigger is gone, and the same listing accepts a further page; the final walk shows that
  // page alone.
  ASSERT_TRUE(tx->InsertMedia(media("c")).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(walk(), std::vector<std::string>{"c"});
}

TEST(QueueCommit, FailedCommitKeepsNothing) {
  // With a rollback journal, a reader's shared lock makes COMMIT fail busy.
  TempDir home;
  std::string path = (home / "q.db").string();
  // Opened without the WAL parameters the fixture uses, because under WAL a reader would not block
  // the commit.
  auto opened = DB::NewDB("file:" + path + "?mode=rwc");
  ASSERT_TRUE(opened.has_value());
  DB& db = **opened;
  ASSERT_TRUE(db.CreateTables().has_value());

  auto tx = db.BeginListing();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->InsertMedia(media("1")).has_value());

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock; the SELECT takes the shared one, and the open transaction keeps it
  // until the reader's COMMIT.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM media;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto committed = tx->Commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message(), "database is locked");

  // The reader lets go before the checks, so that a lock still found afterwards could only come
  // from the failed commit.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(db.GetDownloadStats().value(), (DownloadStats{0, 0}));
  EXPECT_TRUE(db.DeleteMedia().has_value());  // nothing still holds a lock
  // What the failed commit left staged is not the next listing's.
  auto next = db.BeginListing();
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->InsertMedia(media("2")).has_value());
  ASSERT_TRUE(next->Commit().has_value());
  // Row "1" sorts before "2", so it would be returned here if the failed listing's rows had
  // survived.
  EXPECT_EQ(db.GetNextDownload("").value(), media("2"));
  EXPECT_FALSE(db.GetNextDownload("2").value().has_value());
}

TEST_F(QueueTest, ConcurrentReadersAndOneWriter) {
  std::vector<Media> rows;
  // The ids run from 1000 to 1199, all distinct, so a complete commit gives exactly 200 rows.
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
        // A reader sees the queue either before the commit or after it; any other count would mean
        // that part of a listing had become visible.
        EXPECT_TRUE(stats->Files == 0 || stats->Files == 200) << stats->Files;
      }
    });
  }
  writer.join();
  // Destroying a jthread joins it, so all readers are done before the final walk.
  readers.clear();
  EXPECT_EQ(walk().size(), 200u);
}

}  // namespace
}  // namespace pixmora

namespace pixmora {
namespace {

// A rolled back listing must undo its emptying as well as its rows. The second listing repeats the
// same steps and commits: "old" is gone, "kept" is there again because it was listed anew, and
// "new" has joined it.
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
