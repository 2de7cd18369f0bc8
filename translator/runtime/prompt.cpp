// The "PASSWORD" prompt.
#include "translator/runtime/prompt.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace translator {

namespace {

namespace ui = platform::ui;

constexpr int32_t kMasked = 4101;
constexpr int32_t kHelp = 4102;
constexpr int32_t kPromptText = 4103;
constexpr int32_t kPlain = 4104;
constexpr int64_t kHelpTopic = 78;
constexpr uint32_t kHelpTopicMessage = 1231;  // tells the owner the topic the prompt's help opens
constexpr const char* kHelpProperty = "HelpNo";

// Uppercases byte by byte; the cast to unsigned char keeps std::toupper defined for bytes above
// 127.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The file name and extension of a path (either separator).
std::string FileName(const std::string& path) {
  // Either separator counts, so "C:\data\work.tmp" and "/data/Contacts.dbf" both reduce to their
  // last part; a path with no separator is its own name.
  const size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

class PasswordDialog : public ui::Dialog {
 public:
  explicit PasswordDialog(PromptRecord& record)
      : ui::Dialog(record.resources, platform::res::Key("PASSWORD"), record.owner, record.module), record_(record) {}

 protected:
  bool onInitDialog() override {
    centreOn(owner());
    ui::setProp(hwnd(), kHelpProperty, kHelpTopic);
    if (owner() != 0) ui::sendMessage(owner(), kHelpTopicMessage, static_cast<ui::WPARAM>(kHelpTopic), 0);
    // Both entries take no more than the record keeps, so nothing typed is dropped unseen.
    ui::sendMessage(item(kMasked), ui::EM_LIMITTEXT, kPromptTextLimit, 0);
    ui::sendMessage(item(kPlain), ui::EM_LIMITTEXT, kPromptTextLimit, 0);
    const auto& res = record_.resources;
    uint32_t title = 0, prompt = 0;
    std::string titleText;
    const std::string name = Upper(FileName(record_.dataFile));
    switch (record_.mode) {
      case 0: {
        // The size check matters: for a name under four characters, size() - 4 wraps around and
        // compare would throw std::out_of_range. Matching on the uppercased name makes "work.tmp"
        // count as temporary.
        const bool temporary = name.size() >= 4 && name.compare(name.size() - 4, 4, ".TMP") == 0;
        title = temporary ? 4549 : 4521;
        prompt = 4540;
        titleText = res.string(title).valueOr("");
        const std::vector<std::string> inserts{name};
        // Only the non-temporary title takes the name: "CONTACTS.DBF" fills the insert of string
        // 4521, while 4549 is shown as it stands.
        if (!temporary) titleText = platform::res::formatMessage(titleText, inserts);
        break;
      }
      case 1:
        title = 4539;
        prompt = 4541;
        break;
      case 2:
        title = 4547;
        prompt = 4548;
        break;
      default:
        break;
    }
    // Modes 1 and 2 leave titleText empty and load their title here; an unknown mode chooses no
    // ids and keeps the template's own title and prompt text.
    if (title != 0 && titleText.empty()) titleText = res.string(title).valueOr("");
    if (title != 0) ui::setWindowText(hwnd(), titleText);
    if (prompt != 0) setItemText(kPromptText, res.string(prompt).valueOr(""));
    const bool plain = record_.mode == 1;
    showItem(kPlain, plain);
    showItem(kMasked, !plain);
    // Only mode 1 shows what the record already holds, so a caller can offer a previous user name;
    // the masked entry is never filled from the record.
    if (plain && record_.text[0] != '\0') setItemText(kPlain, record_.text);
    setFocusTo(plain ? kPlain : kMasked);
    return false;
  }
  void onOk() override {
    // The entry takes at most 24 characters, all of which are kept.
    std::string typed = itemText(record_.mode == 1 ? kPlain : kMasked).substr(0, kPromptTextLimit);
    std::memset(record_.text, 0, sizeof record_.text);
    std::memcpy(record_.text, typed.data(), typed.size());
    endDialog(ui::IDOK);
  }
  bool onCommand(int32_t id, uint32_t code) override {
    (void)code;
    // Any other command returns false and is left to the base dialog.
    if (id != kHelp) return false;
    // Reads the topic back from the window property, falling back to 78 when the property is gone.
    const int64_t topic = ui::getProp(hwnd(), kHelpProperty).value_or(kHelpTopic);
    ui::winHelp(hwnd(), record_.helpFile, ui::HELP_CONTEXT, static_cast<uint64_t>(topic));
    return true;
  }
  std::optional<ui::LRESULT> onMessage(uint32_t message, ui::WPARAM, ui::LPARAM) override {
    // Removes the property set in onInitDialog; returning nullopt leaves every message to default
    // handling.
    if (message == ui::WM_DESTROY) ui::removeProp(hwnd(), kHelpProperty);
    return std::nullopt;
  }

 private:
  PromptRecord& record_;
};

int32_t Prompt(TranslatorEnv& env, PromptRecord& record) {
  // Flag 0x2000 answers 4017 at once, with no dialog and the record's text untouched.
  if (env.settingsFlags & 0x2000) return kPromptCancelled;
  // Only an empty settings name is filled from the profile name.
  if (record.settingsName.empty()) record.settingsName = env.profileName;
  // The progress window takes no input while the prompt shows; it is enabled again whatever the answer (a
  // cancelled prompt must not leave it dead), and takes the focus after OK.
  const auto progress = static_cast<ui::HWND>(reinterpret_cast<uintptr_t>(env.progressDialog));
  if (progress != 0) ui::enableWindow(progress, false);
  PasswordDialog dialog(record);
  const int result = dialog.doModal();
  if (progress != 0) ui::enableWindow(progress, true);
  if (result == ui::IDOK) {
    if (progress != 0) ui::setFocus(progress);
    return 0;
  }
  // -1 means the dialog could not be shown; any other result, Cancel included, counts as
  // cancelled.
  if (result == -1) return -1;
  return kPromptCancelled;
}

}  // namespace

int32_t PromptForPassword(TranslatorEnv& env, PromptRecord& record) { return Prompt(env, record); }

int32_t PromptForUserName(TranslatorEnv& env, PromptRecord& record) {
  // Forces mode 1 whatever the caller set, so the plain entry and the user-name strings are used.
  record.mode = 1;
  return Prompt(env, record);
}

}  // namespace translator
