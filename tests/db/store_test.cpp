#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/settings.h"
#include "db/db.h"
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
  sqlite3_exec(
      db, sql.c_str(),
      [](void* sink, int columns, char** values, char**) {
        auto* text = static_cast<std::string*>(sink);
        for (int i = 0; i < columns; ++i) {
          *text += values[i] == nullptr ? "NULL" : values[i];
          *text += i + 1 < columns ? "|" : ";";
        }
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
  std::unique_ptr<DB> db = open();

  std::unique_ptr<DB> open() {
    auto opened = DB::NewDB(Settings::databaseUri(home.path().string()));
    EXPECT_TRUE(opened.has_value());
    auto created = (*opened)->CreateTables();
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return std::move(*opened);
  }
};

TEST_F(StoreTest, FirstStartCreatesOwnerOnlyFileWithBothTables) {
  EXPECT_EQ(rawQuery(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "gone_media;kv;media;partial_validators;run_failures;runs;");
  EXPECT_EQ(rawQuery(file, "PRAGMA journal_mode"), "wal;");
  auto credentials = db->GetCredentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_FALSE(credentials->has_value());
}

TEST_F(StoreTest, FilesStayOwnerOnlyUnderPermissiveUmask) {
  TempDir other;
  ::mode_t old = ::umask(0);
  auto opened = DB::NewDB(Settings::databaseUri(other.path().string()));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE((*opened)->CreateTables().has_value());
  ASSERT_TRUE((*opened)->SetCredentials(Credentials{.AccessToken = "a"}).has_value());
  ::umask(old);
  for (const char* name : {".pixmora.db", ".pixmora.db-wal", ".pixmora.db-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((other / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(StoreTest, CreateTablesAgainKeepsRows) {
  ASSERT_TRUE(db->SetCredentials(Credentials{.UserEmail = "a@b.c", .Valid = true}).has_value());
  auto tx = db->BeginListing();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->InsertMedia(Media{.ID = "1", .Size = 5}).has_value());
  ASSERT_TRUE(tx->Commit().has_value());

  auto again = open();
  EXPECT_EQ(again->GetCredentials().value()->UserEmail, "a@b.c");
  EXPECT_EQ(again->GetDownloadStats().value(), (DownloadStats{.Files = 1, .Bytes = 5}));
}

TEST_F(StoreTest, SignOutLeavesOneRowWithEmptyText) {
  ASSERT_TRUE(db->SetCredentials(Credentials{.AccessToken = "first"}).has_value());
  ASSERT_TRUE(db->SetCredentials(Credentials{.AccessToken = "second"}).has_value());
  EXPECT_EQ(db->GetCredentials().value()->AccessToken, "second");
  EXPECT_EQ(rawQuery(file, "SELECT count(*) FROM kv"), "1;");

  ASSERT_TRUE(db->SetCredentials(std::nullopt).has_value());
  EXPECT_FALSE(db->GetCredentials().value().has_value());
  EXPECT_EQ(rawQuery(file, "SELECT key, typeof(value), length(value) FROM kv"), "credentials|text|0;");
}

TEST_F(StoreTest, StoredFormIsCompactOrderedAndEscaped) {
  Credentials credentials{.AccessToken = "a&b<c>d",
                          .RefreshToken = "r\xE2\x80\xA8s\xE2\x80\xA9t\"\\",
                          .UserID = "42",
                          .UserEmail = "ann@example.com",
                          .Valid = false};
  ASSERT_TRUE(db->SetCredentials(credentials).has_value());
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
  EXPECT_EQ(db->GetCredentials().error().message(), "cannot read \"Valid\": string, expected a boolean");
}

TEST_F(StoreTest, NullValueWrittenByAnotherToolIsAnError) {
  rawQuery(file, "INSERT INTO kv (key, value) VALUES ('credentials', NULL)");
  auto got = db->GetCredentials();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "value of \"credentials\" is NULL, expected a text");
  auto missing = db->getKey("other");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(StoreOpen, BadFilesGiveTheStoresErrorNotACrash) {
  TempDir home;
  std::ofstream(home / ".pixmora.db") << std::string(4096, 'x');
  auto notDatabase = DB::NewDB(Settings::databaseUri(home.path().string()));
  ASSERT_TRUE(notDatabase.has_value());  // opening touches nothing
  auto created = (*notDatabase)->CreateTables();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "file is not a database");

  // A home that is a file, not a directory: nothing can be created in it.
  std::ofstream(home / "plain") << "x";
  auto unwritable = DB::NewDB(Settings::databaseUri((home / "plain").string()));
  ASSERT_TRUE(unwritable.has_value());
  auto failed = (*unwritable)->CreateTables();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "unable to open database file");

  auto injected = DB::NewDB("file:/tmp/x.db?_journal_mode=WAL;DROP TABLE kv");
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().message(), "invalid _journal_mode: \"WAL;DROP TABLE kv\"");
}

}  // namespace
}  // namespace pixmora
