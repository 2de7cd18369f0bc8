// File: outside/cvtif32/include/outside/cvtif32/script_text.h
// The text form of a scripted backend, for scripts kept in files. One statement per line, words as
// outside/common/text.h writes them; a line starting with '#' and an empty line are skipped:
//
//   layout Title Subject "Start Date"     the layout numbers' field names, in order
//   planned <flags>…                       outcome flags EndLoad gives the records the session puts, in order
//   record                                 a new record; the lines after it describe it
//     in <name> <value>                    a value of its incoming image (the engine's names)
//     own <name> <value>                   a value of its cleansed image (the translator's names)
//     flags <n>                            its outcome flags (decimal, or hex after "0x")
//     recurring                            its recurring flag
//     ids <unique id> [<record id>]
//     changed <name>                       a field FieldChanged reports as changed
//     replacement                          a record FanItem(1) puts in its place; the lines after it (up to
//                                          the next record or replacement) describe the replacement
//
// scriptText writes a script in this form (indented, names in name order ignoring case; canonical, so a text it
// wrote reads back to the same script and the same text).
#pragma once

#include <string>
#include <string_view>

#include "outside/cvtif32/api.h"
#include "platform/base/result.h"

namespace outside::cvtif32 {

std::string scriptText(const Script& script);
// The script a text describes. Errors (errc::kBadFormat) name the line and what was expected.
platform::Result<Script> parseScript(std::string_view text);

}  // namespace outside::cvtif32
