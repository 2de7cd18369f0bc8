// File: hotsync/bridge.cpp
#include "hotsync/bridge.h"

#include <vector>

#include "platform/base/text.h"
#include "platform/module/resources.h"
#include "platform/ui/box.h"
#include "platform/ui/window.h"

namespace hotsync {

namespace {

// Each entry's index names its slot in the notify module's status table, so entries must match the
// order in which the kAppNames ids 3045-3050 are listed.
constexpr Application kApplications[] = {
    {creatorCode("addr"), "AddressBook", "address.dat", 0}, {creatorCode("date"), "DateBook", "datebook.dat", 1},
    {creatorCode("memo"), "MemoPad", "memopad.dat", 2},     {creatorCode("todo"), "TodoList", "todo.dat", 3},
    {creatorCode("exps"), "Expense", "expense.db", 4},      {creatorCode("mail"), "Mail", "Mail.dat", 5},
};

constexpr size_t kFailureTextMax = 510;

}  // namespace

// A linear scan that returns the first entry whose creator matches, so any creator not in the
// table, 0 included, yields nullptr.
const Application* applicationOf(uint32_t creator) {
  for (const Application& a : kApplications) {
    if (a.creator == creator) return &a;
  }
  return nullptr;
}

std::optional<std::string> resString(platform::module::Handle module, uint32_t id, size_t size) {
  // With no module or a zero size there is nowhere to read from, so this counts as a missing
  // string.
  if (module == nullptr || size == 0) return std::nullopt;
  std::vector<char> buffer(size, '\0');
  const int n = platform::res::loadString(module, id, buffer);
  // A count of zero or less means the string is absent or could not be loaded.
  if (n <= 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string loadFailureText(std::string_view path, std::string_view systemText) {
  const std::string inserts[] = {std::string(path), std::string(systemText)};
  // A system text holding '%' becomes the pattern itself, still given path as %1 and its own text
  // as %2.
  const bool ownPattern = systemText.find('%') != std::string_view::npos;
  std::string out = platform::res::formatMessage(ownPattern ? systemText : std::string_view("%1: %2"), inserts);
  out.resize(platform::text::cutLength(out, kFailureTextMax));
  return out;
}

platform::ui::HWND findHotSyncWindow() {
  for (platform::ui::HWND w : platform::ui::threadWindows()) {
    // "#32770" is the window class of standard dialog boxes.
    if (platform::ui::className(w) == "#32770") return w;
  }
  return 0;
}

platform::module::Handle loadCondRes(platform::module::Handle module, bool silent,
                                     void (*reporter)(const char* text)) {
  const std::string path = platform::module::folder(module) + kCondResFile;
  auto loaded = platform::module::load(path);
  if (loaded) return *loaded;
  // The same text goes to both the box and the reporter.
  const std::string text = loadFailureText(path, loaded.error().text());
  if (!silent) platform::ui::messageBox(0, text, "", platform::ui::MB_OK);
  if (reporter != nullptr) reporter(text.c_str());
  return nullptr;
}

}  // namespace hotsync
