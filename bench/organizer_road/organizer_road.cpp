// The Organizer road: 10,000 addresses of an Organizer file (cvxverdel5 over VerdelApi and the orgapi32.dll
// stand-in) into an empty MemLink store by the engine's synchronisation core, then a run without changes; beside
// it the same records from MemLink B into MemLink A, in the same process. Prints records per second of each first
// sync, the Organizer's share of MemLink's rate (target: at least one third) and the seconds of each run without
// changes (target: the Organizer's at most three times MemLink's). Each stand is a home of its own in a temporary
// folder; the seeding and registration are outside the timed part.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "platform/base/reset.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

namespace {

namespace fs = std::filesystem;

constexpr int kContacts = 10000;
constexpr int32_t kOrganizerSystem = 222;
const CLSID kOrganizerClsid = makeGuid(0x61073911, 0xD725, 0x11D2, {0xBB, 0xAB, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0x46});

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "organizer_road_bench: %s\n", what.c_str());
  std::abort();
}

// One pair in a home of its own: the Organizer file (or MemLink B) holding the addresses, MemLink A empty.
class Stand {
 public:
  explicit Stand(bool organizer) {
    char pattern[] = "/tmp/organizer-road-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    root_ = pattern;
    platform::testing::resetProcessState();
    fs::create_directories(root_ + "/home");
    ::setenv("NIMBO_HOME", (root_ + "/home").c_str(), 1);
    // The library first: registering the connector registers VerdelApi beside it once the library is there.
    if (organizer) {
      auto i = outside::orgapi32::install(platform::Home::current(), NIMBO_ORGAPI32_DIR);
      if (!i) die(i.error().text());
    }
    for (const char* name : {"cvxverdel5.dll", "MemLink.dll"}) {
      auto module = platform::module::load(std::string(NIMBO_ORGANIZER_ROAD_BIN) + "/" + name);
      if (!module) die(module.error().text());
      auto reg = platform::module::symbol(*module, "DllRegisterServer");
      if (!reg) die(reg.error().text());
      if (HRESULT hr = reinterpret_cast<HRESULT (*)()>(*reg)(); FAILED(hr)) die(std::string(name) + " registration failed");
    }
    auto store = cvengine::Store::open(platform::Home::current());
    if (!store) die(store.error().text());
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "registration");
    for (const CLSID& c : {kOrganizerClsid, memlink::kClsidA, memlink::kClsidB}) {
      if (auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub); !r) die(r.error().text());
    }
    auto pair = cvengine::sync::addPair(*store_, organizer ? kOrganizerSystem : memlink::kSystemB, memlink::kSystemA, true);
    if (!pair) die(pair.error().text());
    if (auto d = cvengine::sync::setDataFile(*store_, *pair, 1, root_ + "/local.mls"); !d) die(d.error().text());
    if (organizer) {
      if (auto d = cvengine::sync::setDataFile(*store_, *pair, 0, root_ + "/diary.or5"); !d) die(d.error().text());
      seedOrganizer(root_ + "/diary.or5");
    } else {
      if (auto d = cvengine::sync::setDataFile(*store_, *pair, 0, root_ + "/other.mls"); !d) die(d.error().text());
      seedMemLink(root_ + "/other.mls");
    }
    auto q = store_->db().prepare("SELECT id FROM section_pairs WHERE system_pair = ? AND type = 3");
    if (!q) die(q.error().text());
    q->bind(1, *pair);
    if (!q->step().valueOr(false)) die("no contacts pair");
    contacts_ = q->int64(0);
  }
  ~Stand() {
    store_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Seconds of one run of the pair; dies when it fails or the first side hands out another count.
  double sync() {
    cvengine::sync::RunReport report;
    const auto t0 = std::chrono::steady_clock::now();
    int32_t r = cvengine::sync::runPairStandalone(*store_, contacts_, "default", {}, &report);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != 0) die("run failed: " + std::to_string(r) + (report.log.empty() ? "" : ": " + report.log.back()));
    if (report.read[0] != static_cast<size_t>(kContacts)) {
      die("the first side handed out " + std::to_string(report.read[0]) + " records, expected " + std::to_string(kContacts));
    }
    return seconds;
  }

 private:
  // Addresses as the library creates them: every field at its default, then the record's values.
  void seedOrganizer(const std::string& path) {
    namespace org = outside::orgapi32;
    auto f = org::OrgFile::create(path);
    if (!f) die(f.error().text());
    auto schema = f->schema("Address");
    if (!schema) die(schema.error().text());
    auto tx = platform::Transaction::begin(f->db());
    if (!tx) die(tx.error().text());
    for (int i = 0; i < kContacts; ++i) {
      const std::string n = std::to_string(i);
      const std::map<std::string, std::string> given = {
          {"LastName", "Family " + std::to_string(i % 97)}, {"FirstName", "Person " + n},
          {"Company", "Company " + std::to_string(i % 101)}, {"Work Email", "person." + n + "@example.com"},
          {"Cellular", "+1 555 02" + std::to_string(1000 + i % 9000)}, {"City", "Oslo"}};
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
  void seedMemLink(const std::string& path) {
    auto s = memlink::Store::open(path);
    if (!s) die(s.error().text());
    for (int i = 0; i < kContacts; ++i) {
      const std::string n = std::to_string(i);
      memlink::Fields f;
      f.emplace("Last", "Family " + std::to_string(i % 97));
      f.emplace("First", "Person " + n);
      f.emplace("Company", "Company " + std::to_string(i % 101));
      f.emplace("Email", "person." + n + "@example.com");
      f.emplace("Mobile", "+1 555 02" + std::to_string(1000 + i % 9000));
      f.emplace("City", "Oslo");
      if (auto a = s->add(f); !a) die(a.error().text());
    }
  }

  std::string root_;
  std::unique_ptr<cvengine::Store> store_;
  int64_t contacts_ = 0;
};

std::map<std::string, double>& seconds() {
  static auto* m = new std::map<std::string, double>();
  return *m;
}

// The first sync and the run without changes of one stand, each timed alone.
void road(benchmark::State& state, bool organizer) {
  const std::string name = organizer ? "Organizer" : "MemLink";
  for (auto _ : state) {
    Stand stand(organizer);
    const double first = stand.sync();
    const double quiet = stand.sync();
    seconds()[name + " first"] = first;
    seconds()[name + " quiet"] = quiet;
    state.SetIterationTime(first);
    state.counters["records_per_s"] = kContacts / first;
    state.counters["no_change_s"] = quiet;
  }
}

BENCHMARK_CAPTURE(road, MemLinkToMemLink, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(road, OrganizerToMemLink, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = seconds();
  if (s.count("Organizer first") && s.count("MemLink first")) {
    const double share = s["MemLink first"] / s["Organizer first"];
    std::printf("first sync of %d addresses: Organizer %.0f records/s, MemLink %.0f records/s, share %.2f "
                "(target >= 0.33)\n",
                kContacts, kContacts / s["Organizer first"], kContacts / s["MemLink first"], share);
    std::printf("run without changes: Organizer %.3f s, MemLink %.3f s, ratio %.2f (target <= 3)\n",
                s["Organizer quiet"], s["MemLink quiet"], s["Organizer quiet"] / s["MemLink quiet"]);
  }
  return 0;
}
