// File: platform/module/bundle_text.h
// The text form of a resource bundle: what rescomp compiles, what resdump lists, and the list of resources
// the code uses that `resdump --verify` checks.
//
//   LANGUAGE 0x0409
//   STRING 511 "Opened %s on %s\r\n"                  ; C escapes incl. \xNN; ';' starts a comment
//   MESSAGE 0xC3E80002 "HotSync Manager is not installed (%1)."
//   RCDATA "_TABLE_" FILE "table.itb"                 ; file bytes, NULs kept
//   RCDATA "_ENABLED_" U32 1, 0x81                    ; also U8, U16, HEX "00ff", "raw text"; items concatenate
//   REGISTRY 101 FILE "HandLink.rgs"     ICON 100     TYPELIB 1 FILE "x.tlb"     BITMAP 7
//   DIALOG 130 0 0 220 140 "HotSync User"
//     LISTBOX 1001 8 8 140 90
//     RADIO 201 8 100 60 10 "Sync" GROUP
//     EDIT 4101 8 120 80 12 PASSWORD LIMIT 25
//     DEFBUTTON 1 160 8 50 14 "OK"
//   END
//   VERSION FILE 1,0,0,4 PRODUCT 1,0,0,4
//     TRANSLATION 0x0409 0x04B0
//     VALUE "040904B0" "ProductVersion" "1.0.0.4"
//   END
//
// Controls: EDIT, BUTTON, DEFBUTTON, CHECK, RADIO, GROUPBOX, STATIC, LISTBOX, PROGRESS, RICHEDIT,
// BITMAPBUTTON, each "KIND id x y cx cy ["text"] flags…" with flags GROUP, DISABLED, HIDDEN, PASSWORD, LIMIT n.
// Resources before the first LANGUAGE are neutral (0). A VERSION without TRANSLATION gets one per VALUE block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/module/nres.h"
#include "platform/module/resources.h"

namespace platform::res {

struct CompiledBundle {
  std::vector<Entry> entries;
  std::vector<std::string> inputs;  // the files FILE items read, as opened
};

// Compiles bundle text. source names the text in errors ("SampleRes.res:12: STRING 511 is defined twice for
// language 0x0409"); FILE paths are relative to baseFolder. Errors: errc::kBadFormat for text errors,
// the file's own code for a FILE that cannot be read.
NIMBO_EXPORT Result<CompiledBundle> compileBundle(std::string_view text, std::string_view source,
                                                  std::string_view baseFolder);

// The bundle as text that compileBundle reads back to the same entries: sorted by language, kind and key;
// data of printable text as a quoted string, other data as HEX.
NIMBO_EXPORT std::string listBundle(const std::vector<Entry>& entries);

// Checks the resources the code uses against a bundle. Each line of uses names one:
//   STRING 511 s s       ; exists, and its printf conversions are exactly these, in order
//   MESSAGE 0xC3E80002 2 ; exists, and uses no insert above %2
//   RCDATA "_TABLE_"     ; DIALOG 130, REGISTRY 101…: exists
// Returns one text per problem ("STRING 511: missing"); empty when everything holds. A uses text that
// cannot be read gives errc::kBadFormat.
NIMBO_EXPORT Result<std::vector<std::string>> verifyUses(const Bundle& bundle, std::string_view uses,
                                                         std::string_view source);

// The printf conversions of a format ("%-5.2f on %s" → "f", "s"), "%%" skipped.
NIMBO_EXPORT std::vector<std::string> printfConversions(std::string_view format);

// The highest %n insert a message uses (0 for none).
NIMBO_EXPORT int highestInsert(std::string_view message);

}  // namespace platform::res
