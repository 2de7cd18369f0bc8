// The record chooser at a session's close.
#include "translator/runtime/record_chooser.h"

#include <cstring>
#include <string>

#include "cvutil/session_log.h"
#include "platform/module/module.h"

namespace translator {
namespace {
constexpr const char* kChooserSource = "core\\xlator_libs\\cvxtrans\\CCVTRANS";
using ChooseFn = int32_t (*)(TranslatorEnv*);
}  // namespace

int32_t RunRecordChooser(TranslatorEnv& env) {
  // strnlen bounds the read by the fixed buffer, so a folder that fills it without a terminator is
  // read only up to its size.
  std::string path(env.sessionFolder, strnlen(env.sessionFolder, sizeof env.sessionFolder));
  // A backslash is added unless either separator already ends the path; an empty folder leaves
  // just "cvchoose.dll".
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += "cvchoose.dll";
  auto module = platform::module::load(path);
  if (!module) {
    // No chooser installed: every record goes on.
    cvutil::ReportErrorS(kChooserSource, __LINE__, module.error().text().c_str(), 1);
    return 0;
  }
  auto entry = platform::module::symbol(*module, "ChooseRecords");
  if (!entry) {
    // The library is freed before the report, so no return leaves it loaded.
    platform::module::free(*module);
    return cvutil::ReportErrorS(kChooserSource, __LINE__, path.c_str(), 4031);
  }
  const int32_t answer = reinterpret_cast<ChooseFn>(*entry)(&env);
  platform::module::free(*module);
  // 0 and 1 both mean go on and 2 becomes 4017; any other answer is logged and returned, as the
  // test shows for 9.
  if (answer == 0 || answer == 1) return 0;
  if (answer == 2) return 4017;
  return cvutil::ReportErrorSL(kChooserSource, __LINE__, "ChooseRecords", answer, answer);
}

}  // namespace translator
