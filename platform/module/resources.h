// File: platform/module/resources.h
// Resources of a module or of any file: strings, message tables, named binary data, registrar scripts,
// dialog templates and version blocks, read from the "NRES" container in the file's ".nimbo_res" section
// (platform/module/nres.h). A file is only read, never loaded, so reading a module's version runs none of
// its code.
//
// Lookup by language: the requested language, else neutral (0), else the first language present.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/module/module.h"
#include "platform/module/nres.h"

struct stat;

namespace platform::res {

// A resource's key: a number, or a name. Implicit from either; a name "#123" is the number 123.
struct NIMBO_EXPORT Key {
  Key(uint32_t number) : id(number) {}               // NOLINT(google-explicit-constructor)
  Key(int number) : id(static_cast<uint32_t>(number)) {}  // NOLINT(google-explicit-constructor)
  Key(std::string_view text);                        // NOLINT(google-explicit-constructor)
  Key(const char* text) : Key(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  uint32_t id = 0;
  std::string name;  // empty for a number
  // "511" or "\"_NAME_\"".
  std::string text() const;
};

enum class ControlKind : uint8_t {
  kEdit = 1,
  kButton,
  kDefButton,
  kCheck,
  kRadio,
  kGroupBox,
  kStatic,
  kListBox,
  kProgress,
  kRichEdit,
  kBitmapButton,
};
// "EDIT", "DEFBUTTON"…; nullopt-like "CONTROL<n>" for unknown numbers.
NIMBO_EXPORT std::string controlKindName(ControlKind kind);

struct Control {
  ControlKind kind = ControlKind::kStatic;
  int32_t id = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::string text;
  bool group = false;     // starts a group (radio buttons, tab stops)
  bool disabled = false;
  bool hidden = false;
  bool password = false;  // edits: shows '*'
  uint16_t limit = 0;     // edits: most characters typed, 0 = none
};

struct NIMBO_EXPORT DialogTemplate {
  int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::string caption;
  std::vector<Control> controls;
  // The control with this id, nullptr when none.
  const Control* control(int32_t id) const;
};

struct VersionValue {
  std::string block;  // "040904B0": language and code page in hex
  std::string key;    // "ProductVersion"
  std::string value;
};

struct NIMBO_EXPORT VersionInfo {
  std::array<uint16_t, 4> fileVersion{};     // 1,0,0,4
  std::array<uint16_t, 4> productVersion{};
  std::vector<std::pair<uint16_t, uint16_t>> translations;  // language, code page
  std::vector<VersionValue> values;
  // "\\StringFileInfo\\040904B0\\ProductVersion" → the value (block and key ignore ASCII case); nullopt when
  // absent or for any other path.
  std::optional<std::string> query(std::string_view path) const;
};

// Encoders and decoders of the binary forms of dialogs and version blocks inside the container. Decoders
// treat their input as untrusted (errc::kBadFormat).
NIMBO_EXPORT std::string encodeDialog(const DialogTemplate& dialog);
NIMBO_EXPORT Result<DialogTemplate> decodeDialog(std::string_view bytes);
NIMBO_EXPORT std::string encodeVersion(const VersionInfo& version);
NIMBO_EXPORT Result<VersionInfo> decodeVersion(std::string_view bytes);

// The resources of one file. Cheap to copy (shared, immutable contents).
class NIMBO_EXPORT Bundle {
 public:
  // The resources of a loaded module (nullptr: the program), read from its file. A module without
  // resources gives an empty bundle. Bundles of unchanged files are cached.
  static Result<Bundle> of(module::Handle module);
  // The resources of a file, which is read but never loaded: an ELF file's ".nimbo_res" section (none: an
  // empty bundle) or a bare container written by rescomp. errc::kNotFound for a missing file,
  // errc::kBadFormat for anything else or damaged contents.
  // Bundles of unchanged files are cached.
  static Result<Bundle> fromFile(std::string_view path);
  // A bundle over entries already read (rescomp, tests).
  static Bundle fromEntries(std::vector<Entry> entries, std::string source);

  Bundle();

  // Each lookup: language 0 means the user's language (text::userLanguage()). Missing: errc::kNotFound,
  // "'SampleRes.dll' has no STRING 511".
  Result<std::string> string(uint32_t id, uint16_t language = 0) const;
  Result<std::string> message(uint32_t id, uint16_t language = 0) const;
  Result<std::string> data(Kind kind, const Key& key, uint16_t language = 0) const;
  Result<DialogTemplate> dialog(const Key& key, uint16_t language = 0) const;
  bool has(Kind kind, const Key& key) const;
  // The version block (VERSION 1). Missing: errc::kNotFound.
  Result<VersionInfo> version() const;

  // Every entry, in container order.
  const std::vector<Entry>& entries() const;
  // What the bundle was read from, for error texts.
  const std::string& source() const;

 private:
  struct Contents;
  explicit Bundle(std::shared_ptr<const Contents> contents);
  static Result<Bundle> readFile(std::string_view path);
  // fromFile with the file's status at hand: known when it is a regular file that st describes.
  static Result<Bundle> fromStatedFile(std::string_view path, const struct stat& st, bool known);
  const Entry* find(Kind kind, const Key& key, uint16_t language) const;
  Error missing(Kind kind, const Key& key) const;
  std::shared_ptr<const Contents> contents_;
};

// Copies string id of module (nullptr: the program) into buffer, cut to buffer.size() − 1 bytes without
// splitting a double-byte character, and NUL-terminates it. Returns the bytes copied; 0 when the string,
// the module's resources or the buffer (size 0) is missing (then buffer[0] is NUL when it has room).
NIMBO_EXPORT int loadString(module::Handle module, uint32_t id, std::span<char> buffer);

// Replaces %1 … %99 by inserts[0] … inserts[98] and "%%" by "%". An insert that is not given stays as written
// ("%3"), as does '%' before anything else. ignoreInserts returns pattern unchanged.
NIMBO_EXPORT std::string formatMessage(std::string_view pattern, std::span<const std::string> inserts,
                                       bool ignoreInserts = false);

// The version block of any file, read without loading it.
NIMBO_EXPORT Result<VersionInfo> versionOf(std::string_view path);

}  // namespace platform::res
