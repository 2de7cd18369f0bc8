// File: translator/act/act_settings.h
// The contact-manager translator's settings file: where it lies, what it holds, what is written back.
//
// Two files of the same form (sections of key=value lines):
//   - "cvxact3.cfg" of the session begin: <session folder>/[<profile>.CFG/]cvxact3.cfg, read for
//     [Engineering] ACTcanberunning only;
//   - the system-named file of the data class and the database object: <session folder>/[<profile>.CFG/]
//     <system name>.CFG, or the bare "cvxact3.cfg" when no path can be built.
// Integers follow the platform's profile rules: absent or empty gives the default, a present value that does not
// start with a number gives 0. A missing or unreadable file gives every default (an unreadable one is logged
// once). A failed write is logged and otherwise ignored: the settings stay in memory for the pass.
//
// The login password is stored enciphered (the runtime's password cipher, lower-case hex); a password longer
// than kMaxStoredPassword characters is not stored at all (the next session asks again). A password is never
// written in plain text.
#pragma once

#include <cstdint>
#include <string>

#include "translator/act/act3api.h"

namespace translator {
struct TranslatorEnv;
}

namespace translator::act {

inline constexpr const char* kSettingsFileName = "cvxact3.cfg";
inline constexpr size_t kMaxStoredPassword = 120;
// The default record's name when neither the file nor the resource library gives one.
inline constexpr const char* kFallbackDefaultRecord = "Default Contact";

// <folder>/[<profile>.CFG/]cvxact3.cfg: the profile's folder only when it exists (its spelling on disk is
// found by the platform's path resolution); exactly one separator between the parts.
std::string SessionSettingsPath(const std::string& sessionFolder, const std::string& profile);
// The data class's file for the pass: the session folder, the profile's ".CFG" folder when the profile is in
// use, the side's system name (export or import side by direction) and ".CFG"; the bare "cvxact3.cfg" when
// the context has no folder or no system name.
std::string SystemSettingsPath(const TranslatorEnv& env);

// [Engineering] ACTcanberunning of the session file.
int32_t CanRunBesideContactManager(const std::string& sessionFile);

struct ActSettings {
  std::string userName;
  std::string password;        // plain text while in memory
  std::string defaultCountryCode = "1";
  Act3Settings database;       // DefaultRecord, PhoneFormat, carriers, delimiter, write-contact switches

  // Reads every key of path (see the file comment). defaultRecordName is string 1003 of the resource library:
  // an empty DefaultRecord takes it (kFallbackDefaultRecord when that is empty too) and writes it back; a
  // DefaultEmailCarrier that reads "Other" is written back.
  static ActSettings Load(const std::string& path, const std::string& defaultRecordName);
  // Writes UserPassword (enciphered; empty when it is too long to store) and UserName back.
  void SaveLogin(const std::string& path) const;
};

}  // namespace translator::act
