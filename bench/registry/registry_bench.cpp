// Measures the registry's calls as a HotSync makes them: a key opened, values read and written, a key opened in
// the create form, a key's values enumerated, over a registry of a few hundred keys in a scratch home.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry/registry.h"

namespace {

namespace reg = platform::reg;

// The key ScratchHome fills with 12 string values and one DWORD, so it holds 13 values in all;
// BM_EnumValues checks that count.
constexpr const char* kAccount = "Software\\Nimbo\\Bench\\Account";

// A scratch home with a registry of the demo's shape, removed when the program ends.
struct ScratchHome {
  // The process id in the folder name keeps concurrent runs of this program from sharing one
  // scratch home.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nimbo-registry-bench-" + std::to_string(::getpid()));
  // NIMBO_HOME is pointed at dir before the first Key::create, so the registry built here is the
  // one the destructor removes.
  ScratchHome() {
    std::filesystem::create_directories(dir);
    ::setenv("NIMBO_HOME", dir.c_str(), 1);
    auto account = reg::Key::create(reg::Root::CurrentUser, kAccount);
    if (!account) std::abort();
    for (int i = 0; i < 12; ++i) {
      if (!account->setString("Setting " + std::to_string(i), "value " + std::to_string(i))) std::abort();
    }
    if (!account->setDword("Flags", 7)) std::abort();
    // 200 sibling keys under the same parent give the registry its few hundred keys.
    for (int k = 0; k < 200; ++k) {
      auto key = reg::Key::create(reg::Root::CurrentUser, "Software\\Nimbo\\Bench\\Key " + std::to_string(k));
      if (!key || !key->setString("Name", "key " + std::to_string(k))) std::abort();
    }
  }
  // The registry is closed before its folder is removed, and a failed removal is ignored through
  // ec.
  ~ScratchHome() {
    reg::testing::closeRegistry();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The function-local static builds the home on the first call only, before any timing, and
// destroys it at program exit.
void ensureHome() { static ScratchHome home; }

// Every benchmark that needs the account key opens it here, outside its timed loop, and the
// program aborts if the key is missing.
reg::Key account(reg::Access access) {
  ensureHome();
  auto key = reg::Key::open(reg::Root::CurrentUser, kAccount, access);
  if (!key) std::abort();
  return std::move(key).value();
}

void BM_OpenKey(benchmark::State& state) {
  ensureHome();
  for (auto _ : state) {
    auto key = reg::Key::open(reg::Root::CurrentUser, kAccount, reg::Access::Read);
    if (!key) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenKey);

void BM_ReadString(benchmark::State& state) {
  reg::Key key = account(reg::Access::Read);
  for (auto _ : state) {
    if (!key.getString("Setting 5")) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadString);

// Each read must fail with error code 2; any other outcome marks the run as skipped.
void BM_ReadMissingValue(benchmark::State& state) {
  reg::Key key = account(reg::Access::Read);
  for (auto _ : state) {
    if (key.getDword("Absent").error().code != 2) state.SkipWithError("read found a value");
  }
}
BENCHMARK(BM_ReadMissingValue);

// ++n writes a new value on each iteration and wraps to 0 after 2^32 writes.
void BM_WriteDword(benchmark::State& state) {
  reg::Key key = account(reg::Access::Full);
  uint32_t n = 0;
  for (auto _ : state) {
    if (!key.setDword("Flags", ++n)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteDword);

// The create form is called on a key that already exists, so each call times the open-or-create
// path.
void BM_CreateExistingKey(benchmark::State& state) {
  ensureHome();
  for (auto _ : state) {
    if (!reg::Key::create(reg::Root::CurrentUser, kAccount)) state.SkipWithError("create failed");
  }
}
BENCHMARK(BM_CreateExistingKey);

void BM_EnumValues(benchmark::State& state) {
  reg::Key key = account(reg::Access::Read);
  char name[256];
  for (auto _ : state) {
    reg::ValueRead read;
    uint32_t i = 0;
    while (key.enumValue(i, std::span<char>(name), std::span<uint8_t>(), read) == 0) ++i;
    if (i != 13) state.SkipWithError("enumeration short");
  }
  state.SetItemsProcessed(state.iterations() * 14);
}
BENCHMARK(BM_EnumValues);

void BM_QueryInfo(benchmark::State& state) {
  reg::Key key = account(reg::Access::Read);
  for (auto _ : state) {
    if (!key.queryInfo()) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_QueryInfo);

}  // namespace
