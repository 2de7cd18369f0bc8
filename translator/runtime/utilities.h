// File: translator/runtime/utilities.h
// The translator's own utility members beside cvutil: date-and-time text arithmetic, blank trimming,
// number texts, Windows-style path texts and a formatter into counted strings. Texts are 8-bit and
// zero-terminated in caller buffers; double-byte characters (code page 932) are never split.
#pragma once

#include <cstdint>
#include <string>

#include <initializer_list>
#include <span>

#include "cvutil/counted_string.h"
#include "platform/module/module.h"
#include "platform/ui/window.h"

namespace translator {

// date + time + minutes: minutes < 0 empties both outputs; 0 copies the inputs; otherwise the sum, with the
// day carried. outDate holds 9 bytes, outTime 5.
void AddMinutesToDateTime(const char* date, const char* time, int32_t minutes, char* outDate, char* outTime);

// Removes spaces in place: mode 1 leading, 2 trailing, 3 both (other modes: nothing). Returns text.
char* TrimBlanks(char* text, int32_t mode);
// Cuts the trailing run of white space; a trail byte of a double-byte character is never white space.
char* TrimTrailingSpaces(char* text);
// Moves the text after its leading white space to the front.
char* TrimLeadingSpaces(char* text);

// radix 10 "%d", 16 "%x"; any other radix gives "". out holds at least 12 bytes. Returns out.
char* IntToText(int32_t value, char* out, int32_t radix);
char* LongToText(int32_t value, char* out, int32_t radix);

// Joins drive (":" added unless its second character is one), folder ("\" added when missing), name and
// extension ("." added when missing), skipping empty parts; the path stays below 260 characters.
std::string MakePathText(const char* drive, const char* folder, const char* name, const char* extension);
// Splits a path: drive up to and including the first ':' (at most 2 characters), folder up to and including
// the last '\', extension from the last '.', name between. Null outputs are skipped.
void SplitPathText(const char* path, std::string* drive, std::string* folder, std::string* name,
                   std::string* extension);

inline constexpr int32_t kMessageNotFound = 5004;
inline constexpr int32_t kMessageCut = 5008;

// Copies text into out (outSize bytes), replacing each byte 0x01 by the next insert in order (none left: an
// empty insert). 0, or 5008 when out's size - 1 characters were reached and the text was cut.
int32_t FillMessageInserts(const char* text, char* out, size_t outSize, std::span<const char* const> inserts);
// String id of module (at most 512 bytes) with its 0x01 markers replaced by inserts. A missing string writes
// "Msg #<id> not found. " (cut to out) and gives 5004; a cut text gives 5008; else 0.
int32_t LoadMessageText(platform::module::Handle module, uint32_t id, char* out, size_t outSize,
                        std::initializer_list<const char*> inserts = {});
// False for a path of 260 characters or more; otherwise whether a file or folder exists there.
bool FileExistsOem(const char* path);

// Moves window so that its centre is reference's centre (the desktop's when reference is 0; integer halves);
// with keepOnScreen it is then shifted back inside the desktop: right edge first, then bottom, left, top. Its
// size, place in the z-order and activation stay as they are. Nothing without a window.
void CenterWindow(platform::ui::HWND reference, platform::ui::HWND window, bool keepOnScreen);

// The memory log's tag of this module: when heap logging is on (the switch read once), "[" and the first 9
// characters of moduleName and "]"; a tag that differs from the current one ("[Unknown]" at first) replaces it
// and writes a memory-log header. With heap logging off nothing happens.
void SetMemoryLogTag(const char* moduleName);

// Formats printf-style into a 4096-byte work text and assigns the result (cut there) to out.
void FormatCountedString(cvutil::CountedString& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace translator
