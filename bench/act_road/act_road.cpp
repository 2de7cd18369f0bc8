// The contact-manager road against MemLink ↔ MemLink, in one run, at 1,000 and 10,000 contacts: the first sync
// from the contact manager (CVXACT3 over the automation server stand-in, in process) to an empty MemLink, and a
// run in which nothing changed, beside the same runs of MemLink A against MemLink B. Prints each figure, the
// ratios of the contact-manager road to MemLink's, and the automation calls per unchanged contact (the calls the
// server counted in the no-change run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/pair_stand.h"
#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/memlink/memlink_store.h"

namespace {

constexpr const char* kProgram = "act_road_bench";
constexpr int32_t kAct = 940;

[[noreturn]] void die(const std::string& what) { bench_pair::die(kProgram, what); }

// A stand with MemLink B and either MemLink A or the contact manager as side A, the contacts on side A.
class Stand {
 public:
  Stand(bool act, int contacts) : contacts_(contacts), stand_(setup(act)) {
    if (act) {
      auto fixture = outside::actole::Fixture::open();
      if (!fixture || !fixture->installInProcess()) die("cannot register the automation server");
      fixture_ = std::make_unique<outside::actole::Fixture>(std::move(*fixture));
      auto db = outside::actole::ActDb::create(stand_.file("a.dbf"));
      if (!db) die(db.error().text());
      // Edited a minute apart, the last a day ago: a run after the first finds them unchanged.
      const DATE dayAgo = outside::actole::localNow() - 1.0;
      for (int i = 0; i < contacts; ++i) {
        const std::string n = std::to_string(i), last = "Family " + std::to_string(i % 97);
        const DATE edited = dayAgo - static_cast<double>(contacts - i) / 1440.0;
        auto uid = db->addContact({{79, last}, {78, "Person " + n}, {26, "Person " + n + " " + last}, {35, "555-" + n}}, edited);
        if (!uid) die(uid.error().text());
      }
    } else {
      auto m = memlink::Store::open(stand_.file("a.mls"));
      if (!m) die(m.error().text());
      for (int i = 0; i < contacts; ++i) {
        const std::string n = std::to_string(i);
        if (auto r = m->add({{"Last", "Family " + std::to_string(i % 97)}, {"First", "Person " + n}, {"WorkPhone", "555" + n}}); !r) {
          die(r.error().text());
        }
      }
    }
  }
  ~Stand() {
    // The server's counts go to its store in the stand's home, before the home is removed.
    stand_.closeStore();
    fixture_.reset();
  }
  void sync(int expectedWrites) { stand_.sync(expectedWrites); }
  double timed(int expectedWrites) { return stand_.timed(expectedWrites); }
  // The automation calls the server answered so far.
  size_t calls() const { return fixture_ ? static_cast<size_t>(fixture_->calls().valueOr(0)) : 0; }
  int contacts() const { return contacts_; }

 private:
  static bench_pair::StandSetup setup(bool act) {
    bench_pair::StandSetup s;
    s.program = kProgram;
    s.bin = NIMBO_BENCH_BIN;
    if (act) {
      s.module = std::string(NIMBO_BENCH_BIN) + "/CVXACT3.dll";
      s.table = NIMBO_BENCH_TABLE;
      s.system = kAct;
      s.fileA = "a.dbf";
    }
    return s;
  }
  int contacts_;
  std::unique_ptr<outside::actole::Fixture> fixture_;
  bench_pair::Stand stand_;
};

std::string name(bool act, int contacts, const char* what) {
  return std::string(act ? "ACT3" : "MemLink") + " " + std::to_string(contacts) + " " + what;
}

// Each iteration runs MemLink's stand and then the contact manager's, so both meet the same load of a busy
// machine. range(0): contacts.
void BM_FirstSync(benchmark::State& state) {
  const int contacts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (bool act : {false, true}) {
      state.PauseTiming();
      auto stand = std::make_unique<Stand>(act, contacts);
      state.ResumeTiming();
      bench_pair::figures().add(name(act, contacts, "first sync"), stand->timed(contacts));
      state.PauseTiming();
      stand.reset();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * contacts);
}

void BM_NoChangeSync(benchmark::State& state) {
  const int contacts = static_cast<int>(state.range(0));
  Stand memlink(false, contacts), act(true, contacts);
  memlink.sync(contacts);
  act.sync(contacts);
  for (auto _ : state) {
    bench_pair::figures().add(name(false, contacts, "no-change sync"), memlink.timed(0));
    const size_t before = act.calls();
    bench_pair::figures().add(name(true, contacts, "no-change sync"), act.timed(0));
    bench_pair::figures().add(name(true, contacts, "calls per contact"),
                              static_cast<double>(act.calls() - before) / contacts);
  }
  state.SetItemsProcessed(state.iterations() * 2 * contacts);
}

BENCHMARK(BM_FirstSync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NoChangeSync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

struct Summary {
  ~Summary() {
    const bench_pair::Figures& f = bench_pair::figures();
    bench_pair::printLoad();
    for (const auto& [what, runs] : f.all()) {
      std::printf("%-36s median %.3f of %zu runs\n", what.c_str(), f.median(what), runs.size());
    }
    for (int contacts : {1000, 10000}) {
      const std::string n = std::to_string(contacts);
      f.printRate(name(true, contacts, "first sync"), name(false, contacts, "first sync"),
                  n + ": ACT3/MemLink first-sync rate", 0.2);
      f.printTime(name(true, contacts, "no-change sync"), name(false, contacts, "no-change sync"),
                  n + ": ACT3/MemLink no-change time", 3);
      std::printf("%-52s %.2f (target <= 8)\n", (n + ": automation calls per unchanged contact:").c_str(),
                  f.median(name(true, contacts, "calls per contact")));
    }
  }
} summary;

}  // namespace
