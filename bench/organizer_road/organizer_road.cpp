// The Organizer road: 10,000 addresses of an Organizer file (cvxverdel5 over VerdelApi and the orgapi32.dll
// stand-in) into an empty MemLink store by the engine's synchronisation core, then a run without changes; beside
// it the same records from MemLink B into MemLink A, in the same process. Prints records per second of each first
// sync, the Organizer's share of MemLink's rate (target: at least one third) and the seconds of each run without
// changes (target: the Organizer's at most three times MemLink's), by the clock and in processor time. Each stand
// is a home of its own in a temporary folder; the seeding and registration are outside the timed part.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/road_stand.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "platform/com/com.h"

namespace {

constexpr int kContacts = 10000;
constexpr int32_t kOrganizerSystem = 222;
const CLSID kOrganizerClsid = makeGuid(0x61073911, 0xD725, 0x11D2, {0xBB, 0xAB, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0x46});

constexpr const char* kProgram = "organizer_road_bench";
[[noreturn]] void die(const std::string& what) { bench_road::die(kProgram, what); }

// One pair in a home of its own: the Organizer file (or MemLink B) holding the addresses, MemLink A empty.
class Stand {
 public:
  explicit Stand(bool organizer)
      : home_(kProgram, NIMBO_ORGANIZER_ROAD_BIN, {"cvxverdel5.dll", "MemLink.dll"},
              {platform::com::toString(kOrganizerClsid), platform::com::toString(memlink::kClsidA),
               platform::com::toString(memlink::kClsidB)},
              [organizer] {
                // The library first: registering the connector registers VerdelApi beside it once the library
                // is there.
                if (!organizer) return;
                auto i = outside::orgapi32::install(platform::Home::current(), NIMBO_ORGAPI32_DIR);
                if (!i) die(i.error().text());
              }) {
    cvengine::Store& store = home_.store();
    auto pair =
        cvengine::sync::addPair(store, organizer ? kOrganizerSystem : memlink::kSystemB, memlink::kSystemA, true);
    if (!pair) die(pair.error().text());
    if (auto d = cvengine::sync::setDataFile(store, *pair, 1, home_.root() + "/local.mls"); !d) die(d.error().text());
    if (organizer) {
      if (auto d = cvengine::sync::setDataFile(store, *pair, 0, home_.root() + "/diary.or5"); !d) die(d.error().text());
      seedOrganizer(home_.root() + "/diary.or5");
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
  // Addresses as the library creates them: every field at its default, then the record's values (the contacts
  // MemLink B holds, under the Organizer's labels).
  void seedOrganizer(const std::string& path) {
    namespace org = outside::orgapi32;
    auto f = org::OrgFile::create(path);
    if (!f) die(f.error().text());
    auto schema = f->schema("Address");
    if (!schema) die(schema.error().text());
    auto tx = platform::Transaction::begin(f->db());
    if (!tx) die(tx.error().text());
    const std::map<std::string, std::string> labels = {{"Last", "LastName"},   {"First", "FirstName"},
                                                       {"Company", "Company"}, {"Email", "Work Email"},
                                                       {"Mobile", "Cellular"}, {"City", "City"}};
    for (int i = 0; i < kContacts; ++i) {
      std::map<std::string, std::string> given;
      for (const auto& [label, value] : bench_road::contact(i)) given.emplace(labels.at(label), value);
      std::vector<std::pair<uint32_t, std::string>> values;
      for (const org::FieldDef& d : *schema) {
        if (d.label == "UniqID") continue;
        auto it = given.find(d.label);
        if (it != given.end()) {
          values.emplace_back(d.id, org::textValue(it->second));
        } else if (d.type == org::kTypeU32 || d.type == org::kTypeI32) {
          values.emplace_back(d.id, org::u32Value(0));
        } else {
          values.emplace_back(d.id, std::string(1, '\0'));
        }
      }
      if (auto k = f->add("Address", values); !k) die(k.error().text());
    }
    if (auto c = tx->commit(); !c) die(c.error().text());
  }

  bench_road::StandHome home_;
  int64_t contacts_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  return bench_road::runRoad(argc, argv, {"Organizer", kContacts, "addresses", ">= 0.33", "<= 3"},
                             [](bool organizer) { return std::make_unique<Stand>(organizer); });
}
