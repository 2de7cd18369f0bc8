// The journal of added records: entries of several databases, kinds and pairs in one private file, written and
// read back; the log of export starts, kept apart by database, kind and pair.
#include "translator/act/act3data_adds.h"

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outside/actole/act_db.h"
#include "platform/base/fs.h"
#include "testing/home.h"
#include "translator/act/act3api.h"

namespace translator::act {
namespace {

class AddJournalTest : public ::testing::PlatformHomeTest {};

TEST_F(AddJournalTest, KeepsEachDatabasesEntriesApartAndReadsBackWhatItWrote) {
  AddJournal a(home(), home() + "/a.dbf");
  AddJournal b(home(), home() + "/b\tc.dbf");
  ASSERT_TRUE(a.enabled());
  // Texts with the separators in them, an id completed later, and a second database's lines in between.
  const AddEntry tricky{7, false, "", "Lee\t\"Q\"\r\nPark\\", "Acme\\t"};
  ASSERT_TRUE(a.Intent(tricky).ok());
  ASSERT_TRUE(b.Intent({7, false, "", "Bo", ""}).ok());
  ASSERT_TRUE(a.Made("C00000000004").ok());
  ASSERT_TRUE(b.Made("C00000000009").ok());
  ASSERT_TRUE(a.Intent({8, false, "C00000000002", "Di", ""}).ok());
  // A damaged line or one of an unknown kind is passed over.
  auto file = platform::fs::File::open(a.path(), platform::fs::Access::Write, platform::fs::Disposition::OpenExisting);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->seek(0, platform::fs::Origin::End).ok());
  ASSERT_TRUE(file->write(std::string_view("a\tnot-a-stamp\t-\tx\t\tn\t\nz\tq\n")).ok());
  file->close();

  AddEntry made = tricky;
  made.uid = "C00000000004";
  EXPECT_EQ(a.Read().value(), (std::vector<AddEntry>{made, {8, false, "C00000000002", "Di", ""}}));
  EXPECT_EQ(b.Read().value(), (std::vector<AddEntry>{{7, false, "C00000000009", "Bo", ""}}));

  // The activities of that database, and its contacts as another pair adds them, are journals of their own.
  AddJournal calendar(home(), home() + "/a.dbf", 0, "2/B/default");
  AddJournal otherPair(home(), home() + "/a.dbf", 3, "5/A/default");
  ASSERT_TRUE(calendar.Intent({9, false, "", "Rent", "01/05/2027 08:00"}).ok());
  ASSERT_TRUE(otherPair.Intent({9, false, "", "Di", ""}).ok());
  ASSERT_TRUE(calendar.Made("A00000000003").ok());
  EXPECT_EQ(calendar.Read().value(), (std::vector<AddEntry>{{9, false, "A00000000003", "Rent", "01/05/2027 08:00"}}));
  EXPECT_EQ(otherPair.Read().value(), (std::vector<AddEntry>{{9, false, "", "Di", ""}}));
  EXPECT_EQ(a.Read().value(), (std::vector<AddEntry>{made, {8, false, "C00000000002", "Di", ""}}));
  ASSERT_TRUE(calendar.Rewrite({}).ok());
  ASSERT_TRUE(otherPair.Rewrite({}).ok());

  // A rewrite replaces one database's entries only; the file stays private.
  ASSERT_TRUE(a.Rewrite({{8, true, "C00000000002", "Di", ""}}).ok());
  EXPECT_EQ(a.Read().value(), (std::vector<AddEntry>{{8, true, "C00000000002", "Di", ""}}));
  EXPECT_EQ(b.Read().value(), (std::vector<AddEntry>{{7, false, "C00000000009", "Bo", ""}}));
  struct stat st {};
  ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Emptied for every database, the file goes.
  ASSERT_TRUE(a.Rewrite({}).ok());
  ASSERT_TRUE(b.Rewrite({}).ok());
  EXPECT_FALSE(platform::fs::attributes(a.path()).exists);
  EXPECT_TRUE(a.Read().value().empty());
  // Without a session folder nothing is kept.
  AddJournal none("", home() + "/a.dbf");
  EXPECT_FALSE(none.enabled());
  EXPECT_TRUE(none.Intent(tricky).ok());
  EXPECT_TRUE(none.Read().value().empty());
}

// An export compares records with the start of the export of the engine's last kept run: the latest export that
// began no later than the engine's stamp (its writes' time, seconds since 2000).
TEST_F(AddJournalTest, AnExportReadsWhatChangedSinceTheExportOfTheLastKeptRun) {
  constexpr int64_t kEpoch2000 = 946684800;
  ExportLog contacts(home(), home() + "/a.dbf", 3);
  ExportLog calendar(home(), home() + "/a.dbf", 0);
  EXPECT_EQ(contacts.SinceOf(5000), std::nullopt);  // nothing known: the caller's own stamp stands
  ASSERT_TRUE(contacts.Began(kEpoch2000 + 1000, 111).ok());
  ASSERT_TRUE(contacts.Began(kEpoch2000 + 2000, 222).ok());  // a run that was not kept
  ASSERT_TRUE(calendar.Began(kEpoch2000 + 1500, 999).ok());
  const struct {
    int32_t engineStamp;
    uint32_t since;
  } rows[] = {{0, 0}, {999, 0}, {1000, 111}, {1999, 111}, {2000, 222}, {90000, 222}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.engineStamp);
    EXPECT_EQ(contacts.SinceOf(r.engineStamp), r.since);
  }
  EXPECT_EQ(calendar.SinceOf(1600), 999u);
  // Only the latest few starts of each kind are kept.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(contacts.Began(kEpoch2000 + 3000 + i, 300 + i).ok());
  EXPECT_EQ(contacts.SinceOf(2500), 0u);
  EXPECT_EQ(contacts.SinceOf(3019), 319u);
  EXPECT_EQ(calendar.SinceOf(1600), 999u);

  // Two pairs over one database: one pair's later export never stands for the other's, which would then take
  // a record edited between the two exports as read already.
  ExportLog first(home(), home() + "/a.dbf", 3, "1/B/default");
  ExportLog second(home(), home() + "/a.dbf", 3, "4/A/default");
  ASSERT_TRUE(first.Began(kEpoch2000 + 5000, 500).ok());
  ASSERT_TRUE(second.Began(kEpoch2000 + 5100, 510).ok());
  EXPECT_EQ(first.SinceOf(5200), 500u);
  EXPECT_EQ(second.SinceOf(5200), 510u);
  EXPECT_EQ(contacts.SinceOf(5200), 319u);  // the host that names no pair keeps its own starts too
  // The log is private, and its replacements leave nothing of their own behind.
  struct stat st {};
  ASSERT_EQ(::stat((home() + "/" + ExportLog::kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> names = platform::fs::listFolder(home()).value();
  for (const std::string& name : names) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }

  // The start's change stamp is the one the contact manager's date of that moment has.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const uint32_t at = CAct3Api::ChangeStampAt(now);
  const uint32_t of = CAct3Api::ChangeStampOf(outside::actole::localNow());
  EXPECT_LE(of - at, 60u) << at << " " << of;  // the same minute, or the next one when it turned meanwhile
}

}  // namespace
}  // namespace translator::act
