// File: platform/com/registrar.h
// Self-registration of COM servers: the registrar that applies registry scripts, the component categories
// of a class, and type-library keys.
//
// A registry script (a module's REGISTRY resource) describes keys below a root:
//
//   HKCR
//   {
//     ForceRemove Sample.Object.1 = s 'Sample Object'
//     {
//       CLSID = s '{…}'
//     }
//     NoRemove CLSID
//     {
//       ForceRemove {…} = s 'Sample Object'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Both'
//         }
//       }
//     }
//   }
//
// Tokens are separated by white space. A name is a bare word or single-quoted text ('' is one quote inside
// quotes). A key may carry a default value (`= s 'text'` or `= d 'number'`, the number decimal or 0x-hex),
// and a block of `val Name = s|d '…'` lines and sub-keys. Roots: HKCR (or HKEY_CLASSES_ROOT), HKCU, HKLM,
// HKU and their long names. `%NAME%` is replaced before parsing by the replacement of that name (names compare
// without regard to ASCII case; `%%` is one '%'); inside a quoted text a quote of the replacement is doubled,
// so a path with a quote stays one text, while outside quotes the replacement is spliced in as script text
// (a whole block of keys may be inserted that way).
//
// Register: `ForceRemove` keys are deleted with their trees and written anew, other keys are created or
// opened, values written. Unregister: keys not marked `NoRemove` are deleted with their trees; a `NoRemove`
// key stays, its `val` values are deleted and its sub-keys processed. `Delete` keys are deleted on register
// and ignored on unregister. Everything is applied in one registry transaction: a script with a syntax error
// or an unknown `%NAME%` fails with E_FAIL before anything is written, and a failure while writing rolls the
// whole script back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/com/types.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace platform::com {

// One `%NAME%` replacement.
struct Replacement {
  std::string name;   // without the percent signs
  std::string value;  // the text put in its place
};

// A value of a parsed script.
struct ScriptValue {
  std::string name;  // empty for the default value
  reg::Type type = reg::Type::String;
  std::string text;      // String
  uint32_t number = 0;   // Dword
};

enum class KeyFlag : uint8_t { kNone, kNoRemove, kForceRemove, kDelete };

// A key of a parsed script.
struct ScriptKey {
  std::string name;
  KeyFlag flag = KeyFlag::kNone;
  std::optional<ScriptValue> defaultValue;
  std::vector<ScriptValue> values;
  std::vector<ScriptKey> children;
};

struct ScriptRoot {
  reg::Root root = reg::Root::ClassesRoot;
  std::vector<ScriptKey> keys;
};

// The deepest nesting of keys a script may have; deeper scripts are refused as syntax errors.
inline constexpr int kMaxScriptDepth = 64;

// Replaces `%NAME%` and `%%` in script (see the file comment). An unknown name or a '%' without its closing
// '%' fails with code E_FAIL and a text naming the name and the line.
NIMBO_EXPORT Result<std::string> substituteScript(std::string_view script, std::span<const Replacement> replacements);
// Parses a substituted script. Syntax errors fail with code E_FAIL and a text naming the line and what was
// expected ("registry script line 4: expected '{' or a key name, found '='").
NIMBO_EXPORT Result<std::vector<ScriptRoot>> parseScript(std::string_view script);
// Applies a parsed script in one registry transaction (register or unregister, see the file comment).
NIMBO_EXPORT Result<void> applyScript(std::span<const ScriptRoot> roots, bool doRegister);

// Substitutes, parses and applies script for module: MODULE is module's full path (module::filePath) unless
// replacements name MODULE themselves. Errors: E_FAIL for the script, registry codes for the writes.
NIMBO_EXPORT Result<void> runRegistrar(module::Handle module, std::string_view script,
                                       std::span<const Replacement> replacements, bool doRegister);
// runRegistrar with the module's REGISTRY resource id (101 by convention). errc::kNotFound when the module
// has none.
NIMBO_EXPORT Result<void> runRegistrarResource(module::Handle module, uint32_t resourceId,
                                               std::span<const Replacement> replacements, bool doRegister);

// ---- Component categories -------------------------------------------------------------------------------

// Adds HKCR\CLSID\{clsid}\Implemented Categories\{cat} for each category (the class key is created when
// missing), in one transaction.
NIMBO_EXPORT Result<void> registerImplementedCategories(const CLSID& clsid, std::span<const CATID> categories);
// Removes those keys (missing ones are ignored) and "Implemented Categories" itself once it is empty.
NIMBO_EXPORT Result<void> unregisterImplementedCategories(const CLSID& clsid, std::span<const CATID> categories);

// ---- Type libraries -------------------------------------------------------------------------------------

// Writes HKCR\TypeLib\{libid}\<major.minor> = name and its sub-key 0\linux64 = the module's path (versions in
// lower-case hex, "1.0"). Nothing reads type information; these keys only say where the library lives.
NIMBO_EXPORT Result<void> registerTypeLibrary(module::Handle module, const GUID& libid, uint16_t major,
                                              uint16_t minor, std::string_view name);
// Removes the version key, and HKCR\TypeLib\{libid} when no version is left. A missing key is not an error.
NIMBO_EXPORT Result<void> unregisterTypeLibrary(const GUID& libid, uint16_t major, uint16_t minor);

namespace internal {
// Creates the built-in categories manager and queries it for iid (createInstance's second stop).
NIMBO_EXPORT HRESULT createCategoriesManager(const IID& iid, void** out);
}  // namespace internal

}  // namespace platform::com
