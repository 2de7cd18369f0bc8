// File: translator/runtime/record_chooser.h
// The record chooser a translator runs at the close of a session (settings flag 0x10000): the optional
// library "cvchoose.dll" in the session folder whose "ChooseRecords"(context) lets the user pick the records
// that go on.
#pragma once

#include <cstdint>

#include "translator/runtime/context.h"

namespace translator {

// Loads "<session folder>/cvchoose.dll", calls ChooseRecords(&env) and frees the library. 0 to go on (the
// chooser answered 0 or 1, or the library cannot be loaded: logged, and every record goes on), 4017 when the
// user cancelled (answer 2), 4031 when the library lacks "ChooseRecords" (logged), any other answer as it is
// (logged).
int32_t RunRecordChooser(TranslatorEnv& env);

}  // namespace translator
