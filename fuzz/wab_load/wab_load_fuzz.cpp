// Feeds arbitrary bytes to the WAB32.DLL stand-in's store as an `outsidectl wab load` file, into an empty
// address book. When the file loads, a contact added afterwards takes a new id, never one a loaded entry holds
// (ids of the store's own form included), and removing it again leaves the address book as loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/common/scratch_home.h"
#include "outside/wab32/fixture.h"

namespace wab = outside::wab32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wab::Fixture* const book = [] {
    auto opened = wab::Fixture::open(fuzzing::scratchHome());
    if (!opened) std::abort();
    return new wab::Fixture(std::move(*opened));
  }();
  auto old = book->entries();
  if (!old) std::abort();
  for (const auto& [id, type] : *old) {
    if (!book->remove(id)) std::abort();
  }

  if (!book->load(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  auto loaded = book->dump();
  auto entries = book->entries();
  if (!loaded || !entries) std::abort();
  auto made = book->addContact({{wab::PR_DISPLAY_NAME, std::string("new")}});
  if (!made) std::abort();
  for (const auto& [id, type] : *entries) {
    if (id == *made) std::abort();
  }
  auto removed = book->remove(*made);
  if (!removed || !*removed) std::abort();
  auto after = book->dump();
  if (!after || *after != *loaded) std::abort();
  return 0;
}
