// File: platform/registry/regtext.h
// The registry's text form, used by `regtool` and by test fixtures:
//
//   NIMBO REGISTRY 1
//   [HKEY_CLASSES_ROOT\CLSID\{7EBB4A80-E772-11d2-9068-00104B94F2FF}\InprocServer32]
//   @="/opt/nimbo/bin/HandLink.dll"
//   "Creator"=dword:64617465
//   "PASSWORD"=hex(1):41,42,43        ; exact bytes of any type (here a REG_SZ stored without NUL)
//   [-HKEY_CURRENT_USER\Software\Old]  ; import deletes the tree
//   "Gone"=-                           ; import deletes the value
//
// The first line is the header. A key line names a full path (the long root names; HKCR, HKCU, HKLM, HKU are
// accepted on import) and opens the key, creating it; "[-…]" deletes a tree. Value lines belong to the last
// key line: @ is the default value; "text" is a String stored with one NUL; dword: takes 1-8 hex digits;
// hex(N): is any type N (hex) with exactly the bytes listed ("hex:" is hex(3)); a hex line ending in '\'
// continues on the next line. In quoted text '\\', '\"' and "\xNN" are escapes; bytes of 0x80 and above stand
// as they are. Blank lines and lines starting with ';' are ignored, as is "; comment" after a line.
//
// Export writes the canonical form: the header; then, for each hive in the order CR, CU, LM, U and each key
// below it in enumeration order (sub-keys by case-insensitive name, depth first), a key line for every key
// that has values or has no sub-keys (a hive root only when it has values), followed by its values in
// creation order. A value is written as "text" when it is a String ending in its only NUL, as dword: when it
// is a Dword of 4 bytes, else as hex(N): with every byte. Escapes use lower-case hex; so do hex and dword.
// Importing an export into an empty registry and exporting again gives the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/registry/registry.h"

namespace platform::reg {

// The first line of every registry text.
inline constexpr std::string_view kTextHeader = "NIMBO REGISTRY 1";

// One instruction of a parsed registry text.
struct TextOp {
  enum class Kind : uint8_t { OpenKey, DeleteKey, SetValue, DeleteValue };
  Kind kind = Kind::OpenKey;
  Root root = Root::CurrentUser;
  std::string path;  // below the root (OpenKey, DeleteKey)
  std::string name;  // value name, empty for the default value (SetValue, DeleteValue)
  Type type = Type::None;
  std::vector<uint8_t> data;  // exact bytes (SetValue)
  uint32_t line = 0;          // 1-based line of the text it came from
};

// Parses a registry text without touching the registry. On error: errc::kBadFormat (or kBadParameter for a
// bad key path) with "<source>:<line>: <reason>". Reads only within text; any byte sequence is safe input.
NIMBO_EXPORT Result<std::vector<TextOp>> parseText(std::string_view text, std::string_view source);

// Parses the text, then applies it inside one reg::Transaction: a bad line or a failing operation changes
// nothing. Deleting a key or a value that does not exist is not an error. Errors read
// "<source>:<line>: <reason>".
NIMBO_EXPORT Result<void> importText(std::string_view text, std::string_view source = "registry text");

// The canonical text of the key at fullPath ("HKEY_CURRENT_USER\\Software\\X", short root names accepted) and
// everything below it, or of all four hives when fullPath is empty. Key names are written as they are
// stored. errc::kNotFound when the key does not exist.
NIMBO_EXPORT Result<std::string> exportText(std::string_view fullPath = {});

// Quoted-text escaping of the format: '\\' and '"' get a backslash, bytes below 0x20 and 0x7F become "\xNN".
NIMBO_EXPORT std::string escapeText(std::string_view raw);

}  // namespace platform::reg
