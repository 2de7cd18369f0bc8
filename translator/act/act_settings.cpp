// The settings file of the contact-manager translator.
#include "translator/act/act_settings.h"

#include <cstring>
#include <filesystem>

#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "platform/registry/profile.h"
#include "translator/runtime/cipher.h"
#include "translator/runtime/context.h"

namespace translator::act {

namespace {

// Source tag passed to every settings error report made in this file.
constexpr const char* kSettingsSource = "dev\\cvxact3\\settings";

// Adds '/' unless the folder is empty or already ends in '/' or '\', so "C:\s" gives "C:\s/" and
// "C:\s\" is kept; an empty folder stays empty, leaving a bare relative file name.
std::string WithSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder;
}

// Takes a fixed-size char field that may lack a terminator: strnlen stops at n, so a full array
// gives all n characters.
std::string Text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Reads a text key as the contact manager's file keeps it: cut to size - 1 characters, blanks trimmed.
std::string Read(const std::string& path, const char* section, const char* key, const char* fallback, size_t size) {
  std::string buffer(size, '\0');
  // Keeps only the n characters the call returns; trimming then strips spaces and tabs from both
  // ends, so "  Bob \t" gives "Bob" and an all-blank value gives an empty string.
  const size_t n = platform::profile::getString(path, section, key, fallback, std::span<char>(buffer.data(), size));
  buffer.resize(n);
  const size_t b = buffer.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  return buffer.substr(b, buffer.find_last_not_of(" \t") - b + 1);
}

void Write(const std::string& path, const char* section, const char* key, const std::string& value) {
  if (auto w = platform::profile::writeString(path, section, key, value); !w) {
    cvutil::ReportErrorS(kSettingsSource, __LINE__, w.error().text().c_str(), 0);
  }
}

}  // namespace

// The "<profile>.CFG" subfolder is used only if it exists as a directory; otherwise the settings
// file sits directly in the session folder, e.g. "S" and "P" give "S/P.CFG/" plus the file name,
// or "S/" plus it.
std::string SessionSettingsPath(const std::string& sessionFolder, const std::string& profile) {
  std::string path = WithSeparator(sessionFolder);
  if (!profile.empty()) {
    const std::string folder = path + profile + ".CFG";
    if (platform::fs::attributes(folder).directory) path = folder + "/";
  }
  return path + kSettingsFileName;
}

// Direction 1 takes the export side's name, any other value the import side's. Unlike the session
// path, the profile folder is added without checking it exists: "S", profile "P" in use, side "X"
// gives "S/P.CFG/X.CFG".
std::string SystemSettingsPath(const TranslatorEnv& env) {
  const std::string folder = Text(env.sessionFolder, sizeof env.sessionFolder);
  const std::string system = env.direction == 1 ? Text(env.exportSideName, sizeof env.exportSideName)
                                                : Text(env.importSideName, sizeof env.importSideName);
  if (folder.empty() || system.empty()) return kSettingsFileName;
  std::string path = WithSeparator(folder);
  const std::string profile = Text(env.profileName, sizeof env.profileName);
  if (env.profileInUse && !profile.empty()) path += profile + ".CFG/";
  return path + system + ".CFG";
}

int32_t CanRunBesideContactManager(const std::string& sessionFile) {
  // A missing key or file gives 0.
  return platform::profile::getInt(sessionFile, "Engineering", "ACTcanberunning", 0);
}

ActSettings ActSettings::Load(const std::string& path, const std::string& defaultRecordName) {
  ActSettings s;
  // A file that is there but cannot be read gives the defaults like a missing one, told once.
  if (platform::fs::attributes(path).exists && !platform::fs::readFile(path, platform::profile::kMaxFileBytes)) {
    cvutil::ReportErrorS(kSettingsSource, __LINE__, (path + ": cannot be read; the defaults are used").c_str(), 0);
  }
  // With a size of 256 the stored name is cut to 255 characters.
  s.userName = Read(path, "Settings", "UserName", "", 256);
  const std::string stored = Read(path, "Settings", "UserPassword", "", 256);
  char plain[256] = {};
  // A stored form that does not decipher gives an empty password: the login then asks for it.
  if (!stored.empty() && DecryptPasswordText(stored.c_str(), plain, sizeof plain) == 0) s.password = plain;
  // A missing country code gives "1"; the size of 16 keeps at most 15 characters.
  s.defaultCountryCode = Read(path, "Settings", "DefaultCountryCode", "1", 16);

  Act3Settings& d = s.database;
  d.defaultRecord = Read(path, "Default", "DefaultRecord", "", 256);
  if (d.defaultRecord.empty()) {
    // Never a nameless default record: it could not be found again, and each pass would make another.
    d.defaultRecord = defaultRecordName.empty() ? kFallbackDefaultRecord : defaultRecordName;
    Write(path, "Default", "DefaultRecord", d.defaultRecord);
  }
  d.phoneFormat = static_cast<int16_t>(platform::profile::getInt(path, "Default", "PhoneFormat", 3));
  d.defaultEmailCarrier = Read(path, "Settings", "DefaultEmailCarrier", "Other", 256);
  // A missing key also reads as "Other", so the first load writes the carrier into the file.
  if (d.defaultEmailCarrier == "Other") Write(path, "Settings", "DefaultEmailCarrier", d.defaultEmailCarrier);
  d.notesDelimiter = Read(path, "Settings", "DefaultNotesDelimiter", "", 256);
  // These flags default to 0, 0 and 1 when absent.
  d.calendarWriteContact = platform::profile::getInt(path, "Settings", "CalendarWriteContact", 0);
  d.todoWriteContact = platform::profile::getInt(path, "Settings", "TodoWriteContact", 0);
  d.exportEmailCarrier = platform::profile::getInt(path, "Settings", "ExportEmailCarrier", 1);
  return s;
}

void ActSettings::SaveLogin(const std::string& path) const {
  char stored[256] = {};
  // A password longer than kMaxStoredPassword is never enciphered and leaves the buffer zeroed; a
  // nonzero result clears any partial output. Either way an empty value is stored.
  if (password.size() <= kMaxStoredPassword && EncryptPasswordText(password.c_str(), stored, sizeof stored) != 0) {
    stored[0] = '\0';
  }
  Write(path, "Settings", "UserPassword", stored);
  Write(path, "Settings", "UserName", userName);
  // The file holds the login: only its owner may read it.
  if (auto resolved = platform::fs::resolve(path)) {
    // A failure to resolve the path or change its permissions is ignored; the login stays written.
    std::error_code ignored;
    std::filesystem::permissions(*resolved, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  }
}

}  // namespace translator::act
