/*
 * Drives the store through DB and looks at the same file with the sqlite3 library, so that the
 * answers and the form on disk are both pinned down. StoreTest opens a new store for each of its
 * tests, while the tests outside the fixture prepare the file first and open it themselves. NewDB
 * comes before CreateTables: the first refuses a bad setting in the URI but leaves the file alone,
 * the second creates or upgrades the tables and is where an unusable file shows. Media go through
 * BeginListing, InsertMedia and Commit before they count in the queue; credentials, keys and paths
 * are written by single calls.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/settings.h"
#include "db/db.h"
#include "support/earlier_store.h"
#include "support/temp_dir.h"

namespace pixmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads the database with the sqlite3 library directly, as another tool would.
std::string rawQuery(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string out;
  // Joins columns with "|" and ends each row with ";", so a row of 1 and holiday.jpg reads
  // "1|holiday.jpg;" and no rows give an empty text. A NULL is spelled out, which keeps it apart
  // from an empty text.
  sqlite3_exec(
      db, sql.c_str(),
      [](void* sink, int columns, char** values, char**) {
        // The pointer to out travels through sqlite3_exec as void*. The lambda has to do without
        // captures, for only then does it convert to the plain function pointer the library takes.
        auto* text = static_cast<std::string*>(sink);
        for (int i = 0; i < columns; ++i) {
          *text += values[i] == nullptr ? "NULL" : values[i];
          *text += i + 1 < columns ? "|" : ";";
        }
        // Any other value would make SQLite abort the query.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir home;
  fs::path file = home / ".pixmora.db";
  // Members are initialised in the order they are declared, and open() reads home, so db has to
  // stay below it. They are destroyed in reverse, which closes the store before its directory
  // goes.
  std::unique_ptr<DB> db = open();

  // Also called by tests for a second connection to the same file, or to open it again after db
  // was reset.
  std::unique_ptr<DB> open() {
    auto opened = DB::NewDB(Settings::databaseUri(home.path().string()));
    EXPECT_TRUE(opened.has_value());
    auto created = (*opened)->CreateTables();
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return std::move(*opened);
  }
};

TEST_F(StoreTest, FirstStartCreatesOwnerOnlyFileWithBothTables) {
  // The full list of tables, sorted by name. A table added to the store has to be added here and
  // in the migration test below, which expects the same list.
  EXPECT_EQ(rawQuery(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "gone_media;kv;media;media_listing;media_paths;partial_validators;run_failures;runs;");
  // SQLite records WAL mode in the file itself, so a connection that did not ask for it sees it
  // too.
  EXPECT_EQ(rawQuery(file, "PRAGMA journal_mode"), "wal;");
  // Two levels: the outer result says that reading worked, the inner optional that nobody has
  // signed in.
  auto credentials = db->GetCredentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_FALSE(credentials->has_value());
}

TEST_F(StoreTest, FilesStayOwnerOnlyUnderPermissiveUmask) {
  // The fixture's own store was created before this body runs, under the usual umask, so the test
  // needs a second directory.
  TempDir other;
  ::mode_t old = ::umask(0);
  // With a umask of 0 nothing is taken away from the mode a file is created with, so group or
  // other bits would show. The umask belongs to the whole process and is put back before the
  // checks.
  auto opened = DB::NewDB(Settings::databaseUri(other.path().string()));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE((*opened)->CreateTables().has_value());
  // A write, with the store still open, makes sure the -wal and -shm files exist; SQLite normally
  // removes them when the last connection closes.
  ASSERT_TRUE((*opened)->SetCredentials(Credentials{.AccessToken = "a"}).has_value());
  ::umask(old);
  for (const char* name : {".pixmora.db", ".pixmora.db-wal", ".pixmora.db-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((other / name).c_str(), &info), 0) << name;
    // The mask drops the bits for the file type and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(StoreTest, CreateTablesAgainKeepsRows) {
  ASSERT_TRUE(db->SetCredentials(Credentials{.UserEmail = "a@b.c", .Valid = true}).has_value());
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->InsertMedia(Media{.ID = "1", .Size = 5}).has_value());
  ASSERT_TRUE(tx->Commit().has_value());

  // Runs CreateTables a second time on a filled file while the first connection is still open.
  auto again = open();
  EXPECT_EQ(again->GetCredentials().value()->UserEmail, "a@b.c");
  EXPECT_EQ(again->GetDownloadStats().value(), (DownloadStats{.Files = 1, .Bytes = 5}));
}

// A store of a version that listed in one transaction has no staging
// table: it gains one at the start, and keeps its queue and sign-in.
TEST_F(StoreTest, AStoreMadeBeforeListingsWereStagedGainsItsStagingTable) {
  ASSERT_TRUE(db->SetCredentials(Credentials{.UserEmail = "a@b.c", .Valid = true}).has_value());
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx->InsertMedia(Media{.ID = "1", .Size = 5}).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  // Closes the connection before another one drops a table under it.
  db.reset();
  // The DROP gives no row, so the whole output is the count of the second statement.
  EXPECT_EQ(rawQuery(file, "DROP TABLE media_listing; SELECT count(*) FROM sqlite_master WHERE name='media_listing'"),
            "0;");

  db = open();
  EXPECT_EQ(rawQuery(file, "SELECT count(*) FROM media_listing"), "0;");
  EXPECT_EQ(db->GetCredentials().value()->UserEmail, "a@b.c");
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{.Files = 1, .Bytes = 5}));
  auto next = db->BeginListing();
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->InsertMedia(Media{.ID = "2", .Size = 7}).has_value());
  ASSERT_TRUE(next->Commit().has_value());
  // The second listing did not call DeleteMedia, so its commit adds to the queue: 2 files, and 5 +
  // 7 = 12 bytes.
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{.Files = 2, .Bytes = 12}));
}

// Signing out empties the queue, and a listing left staged with it: the
// account's media names stay nowhere in the store.
TEST_F(StoreTest, EmptyingTheQueueEmptiesWhatAListingLeftStaged) {
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx->InsertMedia(Media{.ID = "1", .Filename = "holiday.jpg", .Size = 5}).has_value());
  // There was no Commit, yet another connection sees the row. Staged media are thus in the file
  // for anyone to read, which is why emptying the queue has to reach them.
  EXPECT_EQ(rawQuery(file, "SELECT id, filename FROM media_listing"), "1|holiday.jpg;");
  // The listing object is still alive here and must not block the call.
  ASSERT_TRUE(db->DeleteMedia().has_value());
  EXPECT_EQ(rawQuery(file, "SELECT count(*) FROM media_listing"), "0;");
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{0, 0}));
}

TEST_F(StoreTest, SignOutLeavesOneRowWithEmptyText) {
  ASSERT_TRUE(db->SetCredentials(Credentials{.AccessToken = "first"}).has_value());
  ASSERT_TRUE(db->SetCredentials(Credentials{.AccessToken = "second"}).has_value());
  EXPECT_EQ(db->GetCredentials().value()->AccessToken, "second");
  // The second sign-in replaced the first under the same key.
  EXPECT_EQ(rawQuery(file, "SELECT count(*) FROM kv"), "1;");

  ASSERT_TRUE(db->SetCredentials(std::nullopt).has_value());
  EXPECT_FALSE(db->GetCredentials().value().has_value());
  // Signing out keeps the row and stores an empty text. typeof tells that from NULL, which the
  // store reports as an error instead of reading it as signed out.
  EXPECT_EQ(rawQuery(file, "SELECT key, typeof(value), length(value) FROM kv"), "credentials|text|0;");
}

TEST_F(StoreTest, StoredFormIsCompactOrderedAndEscaped) {
  // The values hold the characters whose stored form matters: &, < and >, the line separators
  // U+2028 and U+2029 as UTF-8 bytes, a quote and a backslash.
  Credentials credentials{.AccessToken = "a&b<c>d",
                          .RefreshToken = "r\xE2\x80\xA8s\xE2\x80\xA9t\"\\",
                          .UserID = "42",
                          .UserEmail = "ann@example.com",
                          .Valid = false};
  ASSERT_TRUE(db->SetCredentials(credentials).has_value());
  // Compared as exact text, which fixes the order of the members, the absence of spaces and each
  // escape. The last ";" comes from rawQuery and is not stored.
  EXPECT_EQ(rawQuery(file, "SELECT value FROM kv"),
            R"({"AccessToken":"a\u0026b\u003cc\u003ed","RefreshToken":"r\u2028s\u2029t\"\\",)"
            R"("UserID":"42","UserEmail":"ann@example.com","Valid":false};)");
  auto back = db->GetCredentials();
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, credentials);  // a record with Valid false is still a record
}

TEST_F(StoreTest, ReadsStoredTextsByTheRules) {
  struct Case {
    const char* stored;
    std::optional<Credentials> want;  // nullopt: an error
  };
  // Names match in any case, but an exact name wins over a folded one even when that comes later.
  // Unknown members are skipped, and null leaves a field at its default. White space may surround
  // the object, anything else after it is an error, and so is a value of the wrong type. The text
  // null gives an empty record, not a missing one.
  const Case cases[] = {
      {R"({"AccessToken":"a","RefreshToken":"r","UserID":"u","UserEmail":"e","Valid":true})",
       Credentials{"a", "r", "u", "e", true}},
      {R"({"accesstoken":"a","USEREMAIL":"e","valid":true,"Extra":[1,2]})",
       Credentials{.AccessToken = "a", .UserEmail = "e", .Valid = true}},
      {R"({"AccessToken":"exact","ACCESSTOKEN":"folded"})", Credentials{.AccessToken = "exact"}},
      {R"({"UserID":null,"Valid":null})", Credentials{}},
      {"null", Credentials{}},
      {" {\"UserID\":\"u\"}\n ", Credentials{.UserID = "u"}},
      {R"({"UserID":"u"} x)", std::nullopt},
      {R"({"UserID":"u"}{})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"Valid":"true"})", std::nullopt},
      {R"({"UserID":42})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    // setKey puts the text in as it is, past the encoding of SetCredentials, and replaces the text
    // of the case before.
    ASSERT_TRUE(db->setKey("credentials", c.stored).has_value());
    auto got = db->GetCredentials();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.stored << ": " << got.error().message();
      ASSERT_TRUE(got->has_value()) << c.stored;
      EXPECT_EQ(**got, *c.want) << c.stored;
    } else {
      EXPECT_FALSE(got.has_value()) << c.stored;
    }
  }
  ASSERT_TRUE(db->setKey("credentials", R"({"Valid":"yes"})").has_value());
  // The message names the member, the type found and the type expected.
  EXPECT_EQ(db->GetCredentials().error().message(), "cannot read \"Valid\": string, expected a boolean");
}

TEST_F(StoreTest, NullValueWrittenByAnotherToolIsAnError) {
  // A new store has no row for this key, so a plain INSERT does not clash.
  rawQuery(file, "INSERT INTO kv (key, value) VALUES ('credentials', NULL)");
  auto got = db->GetCredentials();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "value of \"credentials\" is NULL, expected a text");
  // A key without a row is no error, unlike a key whose value is NULL.
  auto missing = db->getKey("other");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, MediaPathsKeepTheirPreviousPathAndOutliveEveryListing) {
  EXPECT_EQ(db->GetMediaPath("7").value(), std::nullopt);
  ASSERT_TRUE(db->SetMediaPath("7", "R/a/x.jpg").has_value());
  ASSERT_TRUE(db->SetMediaPath("7", "R/a/x.jpg").has_value());  // the same again: nothing moved
  // Had the repeated call counted as a move, PreviousPath would now be the current path.
  EXPECT_EQ(db->GetMediaPath("7").value(), (MediaPath{.MediaID = "7", .Path = "R/a/x.jpg", .PreviousPath = ""}));
  ASSERT_TRUE(db->SetMediaPath("7", "R/b/x.jpg").has_value());
  EXPECT_EQ(db->GetMediaPath("7").value(),
            (MediaPath{.MediaID = "7", .Path = "R/b/x.jpg", .PreviousPath = "R/a/x.jpg"}));
  // A path with a quote and a statement inside must be stored as plain text; the walk below finds
  // it unchanged.
  ASSERT_TRUE(db->SetMediaPath("10", "R/it's; DROP TABLE media_paths").has_value());

  // A listing replaces the queue, and clearing empties it: the paths stay,
  // of media listed or not.
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->DeleteMedia().has_value());
  ASSERT_TRUE(tx->InsertMedia(Media{.ID = "8", .Size = 1}).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  ASSERT_TRUE(db->DeleteMedia().has_value());
  std::vector<MediaPath> visited;
  ASSERT_TRUE(db->GetMediaPaths([&](const MediaPath& path) -> Result<void> {
                  visited.push_back(path);
                  return {};
                }).has_value());
  // IDs are texts and sort as such, so "10" comes before "7".
  EXPECT_EQ(visited,
            (std::vector<MediaPath>{{"10", "R/it's; DROP TABLE media_paths", ""}, {"7", "R/b/x.jpg", "R/a/x.jpg"}}));

  // The visitor's error ends the walk and comes back.
  int calls = 0;
  auto stopped = db->GetMediaPaths([&](const MediaPath&) -> Result<void> {
    ++calls;
    return std::unexpected(Error("enough"));
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "enough");
  // Two paths are stored, and the walk ended at the first.
  EXPECT_EQ(calls, 1);
}

// Uses no fixture, because StoreTest would have created the file with all tables before the
// earlier one could be laid down.
TEST(StoreMigration, AStoreFromBeforePathsWereRecordedOpensWithItsRowsAndGainsAnEmptyPathTable) {
  TempDir home;
  const fs::path file = home / ".pixmora.db";
  // One row in each of four tables, so that every one of them can be checked for its content after
  // the upgrade.
  ASSERT_EQ(testing::makeEarlierStore(
                file, R"(INSERT INTO kv VALUES('credentials','{"AccessToken":"a","RefreshToken":"r","UserID":"u",)"
                      R"("UserEmail":"e@x","Valid":true}');)"
                      "INSERT INTO media VALUES('1','d','IMG.jpg',5,'u1','','abc');"
                      "INSERT INTO runs VALUES(3,10,20,'finished','','/dest','root',1,5,1,5,0,0,0,0,1,0,20,'p');"
                      "INSERT INTO gone_media VALUES('9');"),
            "");
  auto opened = DB::NewDB(Settings::databaseUri(home.path().string()));
  ASSERT_TRUE(opened.has_value());
  DB& db = **opened;
  auto created = db.CreateTables();
  ASSERT_TRUE(created.has_value()) << created.error().message();

  EXPECT_EQ(rawQuery(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "gone_media;kv;media;media_listing;media_paths;partial_validators;run_failures;runs;");
  EXPECT_EQ(db.GetCredentials().value()->UserEmail, "e@x");
  // The whole record is compared, so a value that slipped into a neighbouring column would show.
  EXPECT_EQ(db.GetNextDownload("").value(), (Media{.ID = "1",
                                                   .DirectoryID = "d",
                                                   .Filename = "IMG.jpg",
                                                   .Size = 5,
                                                   .DownloadURL = "u1",
                                                   .PlaybackURL = "",
                                                   .MD5Sum = "abc"}));
  EXPECT_EQ(db.GetLastRun().value()->ID, 3);
  EXPECT_EQ(db.GetGoneMedia().value(), std::vector<std::string>{"9"});
  // No path recorded yet: the next export gives and records them.
  EXPECT_EQ(db.GetMediaPath("1").value(), std::nullopt);
  ASSERT_TRUE(db.SetMediaPath("1", "R/IMG.jpg").has_value());
  EXPECT_EQ(db.GetMediaPath("1").value()->Path, "R/IMG.jpg");
}

TEST(StoreOpen, BadFilesGiveTheStoresErrorNotACrash) {
  TempDir home;
  // The file has content but not the header SQLite looks for. The stream is a temporary and closes
  // at the end of the statement, so the bytes are written before the store opens it.
  std::ofstream(home / ".pixmora.db") << std::string(4096, 'x');
  auto notDatabase = DB::NewDB(Settings::databaseUri(home.path().string()));
  ASSERT_TRUE(notDatabase.has_value());  // opening touches nothing
  auto created = (*notDatabase)->CreateTables();
  ASSERT_FALSE(created.has_value());
  // The text is SQLite's own, passed on unchanged.
  EXPECT_EQ(created.error().message(), "file is not a database");

  // A home that is a file, not a directory: nothing can be created in it.
  std::ofstream(home / "plain") << "x";
  auto unwritable = DB::NewDB(Settings::databaseUri((home / "plain").string()));
  ASSERT_TRUE(unwritable.has_value());
  auto failed = (*unwritable)->CreateTables();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "unable to open database file");

  // Everything after "=" counts as the mode, including the second statement, and the whole is
  // refused. That happens in NewDB, before the store runs any SQL.
  auto injected = DB::NewDB("file:/tmp/x.db?_journal_mode=WAL;DROP TABLE kv");
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().message(), "invalid _journal_mode: \"WAL;DROP TABLE kv\"");
}

}  // namespace
}  // namespace pixmora
