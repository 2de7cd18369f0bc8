// File: translator/runtime/prompt.h
// The password and user-name prompt: the modal dialog "PASSWORD" of the translator's resource library (its
// string ids: mode 0 title 4521 with the data file's name, or 4549 for a ".TMP" file, prompt 4540; mode 1
// title 4539, prompt 4541; mode 2 title 4547, prompt 4548). Controls: 4101 the masked entry, 4104 the plain
// entry (mode 1), 4103 the prompt text, 4102 help. Both entries take at most 24 characters. The prompt keeps
// its help topic (78) as its window property "HelpNo", tells its owner with message 1231 (the topic as
// wParam), and its help button opens the help file there. The session's progress window is disabled while it
// shows and enabled again after; it takes the focus after OK.
#pragma once

#include <cstdint>
#include <string>

#include "platform/module/resources.h"
#include "platform/ui/types.h"
#include "translator/runtime/context.h"

namespace translator {

inline constexpr int32_t kPromptTextLimit = 24;
inline constexpr int32_t kPromptCancelled = 4017;

struct PromptRecord {
  platform::res::Bundle resources;  // the bundle holding "PASSWORD" and its strings
  std::string module;               // its module's file name, for the script and the record
  platform::ui::HWND owner = 0;
  std::string helpFile;
  std::string dataFile;             // the data file the password is for
  int16_t mode = 0;                 // 0 data-file password, 1 user name, 2 login password
  char text[kPromptTextLimit + 1] = {};  // in: shown first in mode 1; out: what the user typed
  std::string settingsName;         // the name that heads the session's settings, copied in
};

// 0 (OK, the text in the record, at most 24 characters), 4017 (cancelled, or the session allows no user
// interface), -1 (the dialog could not be shown).
int32_t PromptForPassword(TranslatorEnv& env, PromptRecord& record);
int32_t PromptForUserName(TranslatorEnv& env, PromptRecord& record);

}  // namespace translator
