// The record-chooser stand-in's test API.
#include "outside/cvchoose/fixture.h"

#include "platform/base/fs.h"

namespace outside::cvchoose {

platform::Result<Fixture> Fixture::open(const platform::Home& home) {
  // This is the same store name that ChooseRecords opens, so values set through the Fixture are
  // what the library answers.
  auto control = Control::open(home, "cvchoose");
  if (!control) return control.error();
  return Fixture(std::move(*control));
}

platform::Result<void> Fixture::install(Build build, std::string_view folder) {
  const std::string from = std::string(NIMBO_CVCHOOSE_DIR) + (build == Build::With ? "/with" : "/without") + "/cvchoose.dll";
  std::string to(folder);
  // A slash is added only when missing, so "out" and "out/" both give "out/cvchoose.dll". An empty
  // folder gives the bare relative name "cvchoose.dll".
  if (!to.empty() && to.back() != '/') to += '/';
  return platform::fs::copyFile(from, to + "cvchoose.dll", false);
}

platform::Result<void> Fixture::setResult(int32_t result) {
  // The answer is stored as decimal text, and ChooseRecords reads it back through getInt with 1 as
  // the default.
  return control_.settings().set("result", std::to_string(result));
}

}  // namespace outside::cvchoose
