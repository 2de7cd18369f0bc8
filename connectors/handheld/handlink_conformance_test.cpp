// HandLink in the connector conformance suite, against the Sync Manager stand-in (SYNC20.dll of the program
// folder): each test runs inside a HotSync of the emulated handheld, whose address database the notify double
// names as the conduit's; the Nth Sync Manager call fails through the stand-in's fault switch.
#include "connectors/handheld/notify_double.h"
#include "cvutil/hotsync_registry.h"
#include "engine/store.h"
#include "outside/sync20/api.h"
#include "outside/sync20/fixture.h"
#include "testing/conformance/conformance_fixture.h"

namespace {

CLSID managerClsid() {
  CLSID clsid{};
  EXPECT_EQ(platform::com::guidFromString(cvengine::kHotSyncClsid, &clsid), S_OK);
  return clsid;
}

class Handheld final : public conformance::StandInBackend {
 public:
  Handheld() : StandInBackend("HandLink.dll", managerClsid()) {}
  ~Handheld() override {
    if (inHotSync_) {
      EXPECT_EQ(StandInEndHotSync(), 0) << "the connector left handles or its conduit open";
    }
  }

  void start() override {
    StandInBackend::start();
    ASSERT_EQ(cvutil::RegisterNotifier(NIMBO_NOTIFY_DOUBLE_DIR "/CondNotify.dll"), 0);
    auto fx = outside::sync20::Fixture::open();
    ASSERT_TRUE(fx.ok()) << fx.error().text();
    ASSERT_TRUE(
        fx->addDatabase({"AddressDB", 0, outside::sync20::fourCc("addr"), outside::sync20::fourCc("DATA")}).ok());
    ASSERT_TRUE(fx->setCategories("AddressDB", {"Unfiled", "Business"}).ok());
    ASSERT_TRUE(handheld::notify_double::write({"AddressDB", "addr", "DATA", 1, 0, 0}));
    ASSERT_EQ(StandInBeginHotSync(outside::sync20::kDefaultUser), 0);
    inHotSync_ = true;
  }

  // The handheld keeps the names as given and has no birthday: the company is the field no change writes; every
  // record has its private flag ("0" when none was written); a name prefix is taken off a first name; the
  // address book has no repeats.
  conformance::Traits traits() const override {
    conformance::Traits t;
    t.thirdCode = 21000;
    t.derived = {21270};
    t.cleanse = {{"a name prefix", 21035, "Dr. Ann", "Ann"}};
    return t;
  }

 private:
  bool inHotSync_ = false;
};

}  // namespace

NIMBO_CONFORMANCE_INSTANCE(HandLink, sync20, Handheld)
