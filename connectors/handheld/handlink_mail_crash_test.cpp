// The crash matrix of the handheld's mail: MemLink B and HandLink, the handheld's mail database made by the first
// run; a run with changes killed at every Sync Manager write (before and after it), the first sync around each
// kind of write, both at the engine's abort points (handlink_crash_fixture.h).
#include "connectors/handheld/handlink_crash_fixture.h"

namespace handheld::crash {
namespace {

// Mail between MemLink B and the handheld, whose mail database the first run makes: the first sync (a mail in
// the Inbox, one filed to "Doe, Jo"), then a run that deletes a mail on the desktop (marked deleted on the
// handheld) and adds one to the Outbox. The first sync's points and the changes' are two tests (CTest runs
// them side by side as handlink_mail_crash_test and handlink_mail_crash_changes_test).
class MailMatrix : public HandheldCrashMatrix {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HandheldCrashMatrix::SetUp());
    nameA_ = "desktop";
    readA_ = desktopMail;
    readB_ = handheldMail;
    ASSERT_NO_FATAL_FAILURE(registerModules({"MemLink.dll", "HandLink.dll"},
                                            {platform::com::toString(memlink::kClsidB), cvengine::kHotSyncClsid}));
    {
      const std::string script = root() + "/pair.txt";
      ASSERT_TRUE(platform::fs::writeFile(script, "pair add " + std::to_string(memlink::kSystemB) + " " +
                                                      std::to_string(kHandheldSystem) + "\n")
                      .ok());
      auto paired = ::testing::runTool("cvengine-sync-run --settings " + script);
      ASSERT_EQ(paired.status, 0) << paired.out;
      auto store = cvengine::Store::open(platform::Home::current());
      ASSERT_TRUE(store.ok());
      for (const auto& p : store->sectionPairs().valueOr({})) {
        if (p.type == 7) pair_ = p.id;
      }
      ASSERT_NE(pair_, 0);
    }
    ASSERT_TRUE(notify_double::write({"MailDB", "mail", "DATA", 1, 0, 0}));
    fs::create_directories(template_ + "/memlink");
    auto m = memlink::Store::open(memlinkMailFile(template_));
    ASSERT_TRUE(m.ok());
    auto a =
        m->add({{"Date", "20261210"}, {"Time", "0930"}, {"Subject", "Hi"}, {"Body", "hello"}, {"Folder", "Inbox"}});
    ASSERT_TRUE(a.ok());
    hi_ = *a;
    ASSERT_TRUE(m->add({{"Date", "20261211"},
                        {"Time", "1000"},
                        {"Subject", "Minutes"},
                        {"Body", "notes"},
                        {"To", "\"Doe, Jo\" <jo@example.com>"},
                        {"Folder", "Filed"}})
                    .ok());
  }
  std::string hi_;
};

TEST_F(MailMatrix, FirstSyncConvergesAfterAKillAroundEachKindOfHandheldWrite) {
  const std::string first = root() + "/first";
  rec::copyHome(template_, first);
  const Reference firstRef = reference(first, "first-reference");
  const int tried = crashMatrix(first, firstRef, "first", {});
  std::printf("mail: first sync %d points (%zu handheld writes)\n", tried, firstRef.writes.size());
}

TEST_F(MailMatrix, ChangesConvergeAfterAKillAtEveryHandheldWrite) {
  {
    auto r = ::testing::runTool(command());
    ASSERT_EQ(r.status, 0) << r.out;
  }
  {
    auto m = memlink::Store::open(memlinkMailFile(template_));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->remove(hi_).ok());
    ASSERT_TRUE(
        m->add({{"Date", "20261212"}, {"Time", "0800"}, {"Subject", "Agenda"}, {"Body", "items"}, {"Folder", "Outbox"}})
            .ok());
  }
  const Reference changesRef = reference(template_, "changes-reference");
  ::setenv("NIMBO_HOME", template_.c_str(), 1);
  const int tried = crashMatrix(template_, changesRef, "changes", {.everyWrite = true});
  std::printf("mail: changes %d points (%zu handheld writes)\n", tried, changesRef.writes.size());
}

}  // namespace
}  // namespace handheld::crash
