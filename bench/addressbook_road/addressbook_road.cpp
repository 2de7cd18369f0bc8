// The address-book road: 10,000 contacts of the address book (OexLink5 over the WAB32.DLL stand-in) into an
// empty MemLink store by the engine's synchronisation core, then a run without changes; beside it the same
// records from MemLink B into MemLink A, in the same process. Prints records per second of each first sync, the
// address book's share of MemLink's rate (target: at least one half) and the seconds of each run without changes
// (target for the address book: under one second), by the clock and in processor time. Each stand is a home of
// its own in a temporary folder; the seeding and registration are outside the timed part.
#include <memory>
#include <string>

#include "bench/road_stand.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/wab32/fixture.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "platform/com/com.h"

namespace {

constexpr int kContacts = 10000;
constexpr int32_t kAddressBookSystem = 166;
const CLSID kAddressBookClsid = makeGuid(0x857E52F1, 0x24C4, 0x11D3, {0xAD, 0xAD, 0x00, 0x60, 0x08, 0xDF, 0x9B, 0x81});

constexpr const char* kProgram = "addressbook_road_bench";
[[noreturn]] void die(const std::string& what) { bench_road::die(kProgram, what); }

// One pair in a home of its own: the address book (or MemLink B) holding the contacts, MemLink A empty.
class Stand {
 public:
  explicit Stand(bool addressBook)
      : home_(kProgram, NIMBO_ADDRESSBOOK_ROAD_BIN, {"OexLink5.dll", "MemLink.dll"},
              {platform::com::toString(kAddressBookClsid), platform::com::toString(memlink::kClsidA),
               platform::com::toString(memlink::kClsidB)}) {
    cvengine::Store& store = home_.store();
    auto pair = cvengine::sync::addPair(store, addressBook ? kAddressBookSystem : memlink::kSystemB, memlink::kSystemA, true);
    if (!pair) die(pair.error().text());
    if (auto d = cvengine::sync::setDataFile(store, *pair, 1, home_.root() + "/local.mls"); !d) die(d.error().text());
    if (addressBook) {
      seedAddressBook();
    } else {
      if (auto d = cvengine::sync::setDataFile(store, *pair, 0, home_.root() + "/other.mls"); !d) die(d.error().text());
      bench_road::seedMemLink(kProgram, home_.root() + "/other.mls", kContacts);
    }
    contacts_ = home_.contactsPair(*pair);
  }

  // Seconds of one run of the pair (its processor seconds into cpu); dies when it fails or the first side hands
  // out another count.
  double sync(double* cpu) {
    return bench_road::timedRun(
        kProgram, home_.store(), contacts_, 0, kContacts, [](const auto& run) { run(); }, cpu);
  }

 private:
  void seedAddressBook() {
    namespace wab = outside::wab32;
    if (auto i = wab::install(platform::Home::current(), NIMBO_WAB32_DIR); !i) die(i.error().text());
    auto f = wab::Fixture::open();
    if (!f) die(f.error().text());
    auto tx = platform::Transaction::begin(f->control().db());
    if (!tx) die(tx.error().text());
    for (int i = 0; i < kContacts; ++i) {
      const std::string n = std::to_string(i);
      const std::string mail = "person." + n + "@example.com";
      auto id = f->addContact({{wab::PR_DISPLAY_NAME, "Person " + n + " Family " + std::to_string(i % 97)},
                               {wab::PR_SURNAME, "Family " + std::to_string(i % 97)},
                               {wab::PR_GIVEN_NAME, "Person " + n},
                               {wab::PR_COMPANY_NAME, "Company " + std::to_string(i % 101)},
                               {wab::PR_EMAIL_ADDRESS, mail},
                               {wab::PR_CONTACT_EMAIL_ADDRESSES, std::vector<std::string>{mail}},
                               {wab::PR_CELLULAR_TELEPHONE_NUMBER, "+1 555 02" + std::to_string(1000 + i % 9000)},
                               {wab::PR_LOCALITY, "Oslo"}});
      if (!id) die(id.error().text());
    }
    if (auto c = tx->commit(); !c) die(c.error().text());
  }
  bench_road::StandHome home_;
  int64_t contacts_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return bench_road::runRoad(argc, argv, {"OexLink5", kContacts, "contacts", ">= 0.5", "OexLink5 < 1 s"},
                             [](bool addressBook) { return std::make_unique<Stand>(addressBook); });
}
