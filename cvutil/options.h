// File: cvutil/options.h
// The options file "cvoptcfg.cfg": a private-profile file in the folder of the session log, located once per
// module and cached.
//
// Reading a number that is absent or empty writes the default back, so the file ends up listing every option
// the modules ask for. The file is input: a value that is not a decimal number, or a file the profile reader
// cannot take (too large, not a regular file), gives the default and one log line naming the file, section,
// key and reason; the user's text is never overwritten.
#pragma once

#include <cstdint>
#include <string>

namespace cvutil {

inline constexpr const char* kOptionsFileName = "cvoptcfg.cfg";

// The options file's path: the folder of LogGetFilePath() and "cvoptcfg.cfg", taken on the first call.
const std::string& GetOptionsFilePath();
// The number stored under section/key; see the file comment for absent, empty and bad values.
int32_t ReadOptionInt(const char* section, const char* key, int32_t defaultValue);
// Writes value as decimal text. 0, or the platform error code (also logged).
uint32_t WriteOptionInt(const char* section, const char* key, int32_t value);
// Writes text. 0, or the platform error code (also logged).
uint32_t WriteOptionString(const char* section, const char* key, const char* text);

// Reads a whole option text as a number: optional blanks, an optional sign, then only decimal digits (and
// trailing blanks) within the 32-bit range. False for anything else.
bool ParseOptionNumber(const char* text, int32_t& value);

namespace testing {
// Forgets the cached options path of this module.
void resetOptions();
}  // namespace testing

}  // namespace cvutil
