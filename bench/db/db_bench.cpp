// Measures the Db helper: single-row inserts in autocommit mode and in one transaction, and point reads by key.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/base/db.h"

namespace {

// A scratch folder removed when the program ends.
struct ScratchFolder {
  // The process id in the name keeps concurrent runs from sharing a folder.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nimbo-db-bench-" + std::to_string(::getpid()));
  ScratchFolder() { std::filesystem::create_directories(dir); }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The static folder is made on the first call and removed by its destructor when the program ends.
std::string benchDbPath() {
  static ScratchFolder scratch;
  return (scratch.dir / "bench.db").string();
}

platform::Db freshDb() {
  // Deleting the database and its -wal and -shm files gives each benchmark an empty table t. Files
  // that do not exist are not an error.
  std::filesystem::remove(benchDbPath());
  std::filesystem::remove(benchDbPath() + "-wal");
  std::filesystem::remove(benchDbPath() + "-shm");
  auto db = platform::Db::open(benchDbPath());
  if (!db) std::abort();
  if (!db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)")) std::abort();
  return std::move(db).value();
}

// Each insert commits on its own, with no enclosing transaction.
void BM_InsertAutocommit(benchmark::State& state) {
  platform::Db db = freshDb();
  auto ins = db.prepare("INSERT INTO t (v) VALUES (?)");
  for (auto _ : state) {
    ins->bind(1, "value");
    if (!ins->run()) state.SkipWithError("insert failed");
    ins->reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAutocommit);

void BM_InsertInTransaction(benchmark::State& state) {
  platform::Db db = freshDb();
  auto ins = db.prepare("INSERT INTO t (v) VALUES (?)");
  for (auto _ : state) {
    // One transaction per iteration holds range(0) inserts, so the items processed are iterations
    // times range(0).
    auto tx = platform::Transaction::begin(db);
    for (int i = 0; i < state.range(0); ++i) {
      ins->bind(1, "value");
      if (!ins->run()) state.SkipWithError("insert failed");
      ins->reset();
    }
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertInTransaction)->Arg(100)->Arg(1000);

void BM_PointRead(benchmark::State& state) {
  platform::Db db = freshDb();
  {
    // Keys 0 to 9999 are loaded in one transaction before timing starts.
    auto tx = platform::Transaction::begin(db);
    auto ins = db.prepare("INSERT INTO t (k, v) VALUES (?, 'value')");
    for (int i = 0; i < 10000; ++i) {
      if (!ins->bind(1, int64_t{i}).run()) std::abort();
      ins->reset();
    }
    if (!tx->commit()) std::abort();
  }
  auto sel = db.prepare("SELECT v FROM t WHERE k = ?");
  int64_t k = 0;
  for (auto _ : state) {
    // k++ % 10000 cycles over the loaded keys. Iteration 10000 reads key 0 again, so every read
    // finds a row.
    sel->bind(1, k++ % 10000);
    auto row = sel->step();
    // Keeps the step result in use so the read is not optimised away.
    benchmark::DoNotOptimize(row);
    sel->reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead);

}  // namespace
