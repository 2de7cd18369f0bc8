// cvchoose.dll, the record-chooser stand-in: ChooseRecords(ctx) lets "the user" choose the records of a
// session by answering the setting "result" of its control store (default 1: go on with every record). The
// build without the export (CVCHOOSE_WITHOUT_EXPORT) leaves the library loadable but without the entry.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "outside/common/control.h"
#include "platform/base/export.h"
#include "platform/base/home.h"

#ifndef CVCHOOSE_WITHOUT_EXPORT
extern "C" NIMBO_EXPORT int32_t ChooseRecords(void* ctx) {
  (void)ctx;
  auto control = outside::Control::open(platform::Home::current(), "cvchoose");
  if (!control) {
    std::fprintf(stderr, "cvchoose.dll: cannot open its control store: %s\n", control.error().text().c_str());
    return 1;
  }
  auto answer = control->settings().getInt("result", 1);
  const int32_t result = answer ? static_cast<int32_t>(*answer) : 1;
  (void)control->journal().add("ChooseRecords", "", "", std::to_string(result));
  return result;
}
#endif
