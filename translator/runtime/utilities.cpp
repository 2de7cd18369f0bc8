// The translator's utility members.
#include "translator/runtime/utilities.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cvutil/day_numbers.h"
#include "cvutil/memory.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/module/resources.h"

namespace translator {

void AddMinutesToDateTime(const char* date, const char* time, int32_t minutes, char* outDate, char* outTime) {
  if (minutes < 0) {
    outDate[0] = outTime[0] = '\0';
    return;
  }
  if (minutes == 0) {
    std::snprintf(outDate, cvutil::kDateTextSize, "%s", date ? date : "");
    std::snprintf(outTime, cvutil::kTimeTextSize, "%s", time ? time : "");
    return;
  }
  int32_t day = cvutil::DateTextToDayNumber(date);
  // Whole days come from minutes / 1440 and the rest is added as seconds to the time. For example,
  // 23:30 plus 90 minutes gives 84600 + 5400 = 90000 seconds, which is hour 25 and minute 30.
  int32_t seconds = cvutil::TimeTextToSeconds(time) + (minutes % 1440) * 60;
  int32_t hour = seconds / 3600, minute = seconds / 60 % 60;
  day += minutes / 1440;
  // The added rest is below 1440 minutes, so one carry of 24 hours is enough here. In the example,
  // hour 25 becomes 1 and the day moves on by one.
  if (hour > 23) {
    hour -= 24;
    day += 1;
  }
  cvutil::TimeToText(hour, minute, outTime);
  cvutil::DayNumberToText(day, outDate);
}

char* TrimBlanks(char* text, int32_t mode) {
  if (!text || mode < 1 || mode > 3) return text;
  size_t n = std::strlen(text);
  // Trailing spaces go first, so n is already the shorter length when the leading cut is shifted.
  if (mode & 2) {
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
  }
  if (mode & 1) {
    size_t lead = 0;
    while (lead < n && text[lead] == ' ') ++lead;
    // The + 1 moves the terminator too, so an all-space text ends as "".
    std::memmove(text, text + lead, n - lead + 1);
  }
  return text;
}

namespace {
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

char* TrimTrailingSpaces(char* text) {
  if (!text) return text;
  // Walk forward character by character, so a trail byte is never taken for white space.
  char* cut = nullptr;
  for (char* p = text; *p;) {
    // A lead byte with a following byte is skipped as a pair and ends any white run. A lead byte
    // just before the end counts as a single byte.
    if (platform::text::isLeadByte(*p) && p[1] != '\0') {
      cut = nullptr;
      p += 2;
    } else {
      if (isWhite(*p)) {
        // cut marks the start of the current white run. With "ab  ", it stays at index 2 until the
        // end.
        if (!cut) cut = p;
      } else {
        cut = nullptr;
      }
      ++p;
    }
  }
  if (cut) *cut = '\0';
  return text;
}

char* TrimLeadingSpaces(char* text) {
  if (!text) return text;
  size_t lead = 0;
  while (text[lead] && isWhite(text[lead])) ++lead;
  // The length + 1 takes the terminator along, so text of only white space becomes empty.
  std::memmove(text, text + lead, std::strlen(text + lead) + 1);
  return text;
}

char* IntToText(int32_t value, char* out, int32_t radix) {
  // Twelve bytes fit "-2147483648" and its terminator. The hex form reads the bits as unsigned, so
  // -1 gives "ffffffff".
  if (radix == 10) std::snprintf(out, 12, "%d", value);
  else if (radix == 16) std::snprintf(out, 12, "%x", static_cast<uint32_t>(value));
  else out[0] = '\0';
  return out;
}

char* LongToText(int32_t value, char* out, int32_t radix) { return IntToText(value, out, radix); }

std::string MakePathText(const char* drive, const char* folder, const char* name, const char* extension) {
  constexpr size_t kMax = 259;
  std::string out;
  // Each part is cut to the room left below 259 characters. Once the path is full, later parts add
  // nothing.
  auto add = [&](const std::string& part) { out += part.substr(0, kMax > out.size() ? kMax - out.size() : 0); };
  // "C" becomes "C:" and "C:" stays as it is.
  if (drive && *drive) add(std::strlen(drive) > 1 && drive[1] == ':' ? std::string(drive) : std::string(drive) + ":");
  if (folder && *folder) {
    std::string f = folder;
    if (f.back() != '\\') f += '\\';
    add(f);
  }
  if (name && *name) add(name);
  if (extension && *extension) add(extension[0] == '.' ? std::string(extension) : std::string(".") + extension);
  return out;
}

void SplitPathText(const char* path, std::string* drive, std::string* folder, std::string* name,
                   std::string* extension) {
  for (std::string* s : {drive, folder, name, extension}) {
    if (s) s->clear();
  }
  std::string p = path ? path : "";
  size_t start = 0;
  size_t colon = p.find(':');
  // Only a colon at index 0 or 1 counts as a drive. "C:\dir\file.txt" splits into "C:", "\dir\",
  // "file" and ".txt".
  if (colon != std::string::npos && colon < 2) {
    if (drive) *drive = p.substr(0, colon + 1);
    start = colon + 1;
  }
  size_t slash = p.rfind('\\');
  size_t nameAt = start;
  if (slash != std::string::npos && slash >= start) {
    if (folder) *folder = p.substr(start, std::min<size_t>(slash + 1 - start, 255));
    nameAt = slash + 1;
  }
  size_t dot = p.rfind('.');
  size_t nameEnd = p.size();
  // A dot before the last backslash, as in "a.b\c", is part of the folder, so it gives no
  // extension.
  if (dot != std::string::npos && dot >= nameAt) {
    if (extension) *extension = p.substr(dot, 255);
    nameEnd = dot;
  }
  if (name) *name = p.substr(nameAt, std::min<size_t>(nameEnd - nameAt, 255));
}

int32_t FillMessageInserts(const char* text, char* out, size_t outSize, std::span<const char* const> inserts) {
  if (!out || outSize == 0) return kMessageCut;
  size_t n = 0, next = 0;
  auto put = [&](char c) {
    // One byte is always kept back for the terminator. After the first refused byte, rc stops both
    // loops.
    if (n + 1 >= outSize) return false;
    out[n++] = c;
    return true;
  };
  int32_t rc = 0;
  for (const char* p = text ? text : ""; *p && rc == 0; ++p) {
    if (*p != '\x01') {
      if (!put(*p)) rc = kMessageCut;
      continue;
    }
    const char* insert = next < inserts.size() && inserts[next] ? inserts[next] : "";
    // Each marker uses up one insert, whether or not the insert exists; inserts left over are
    // ignored.
    ++next;
    for (const char* q = insert; *q && rc == 0; ++q) {
      if (!put(*q)) rc = kMessageCut;
    }
  }
  // n stays below outSize, so the terminator always fits, even after a cut.
  out[n] = '\0';
  return rc;
}

int32_t LoadMessageText(platform::module::Handle module, uint32_t id, char* out, size_t outSize,
                        std::initializer_list<const char*> inserts) {
  char text[513];
  // A result of 0 from loadString is taken as a missing string.
  if (platform::res::loadString(module, id, text) == 0) {
    char missing[64];
    std::snprintf(missing, sizeof missing, "Msg #%u not found. ", id);
    if (out && outSize > 0) std::snprintf(out, outSize, "%s", missing);
    return kMessageNotFound;
  }
  return FillMessageInserts(text, out, outSize, std::span(inserts.begin(), inserts.size()));
}

bool FileExistsOem(const char* path) {
  if (!path || std::strlen(path) >= 260) return false;
  return platform::fs::attributes(path).exists;
}

void CenterWindow(platform::ui::HWND reference, platform::ui::HWND window, bool keepOnScreen) {
  namespace ui = platform::ui;
  if (window == 0) return;
  const ui::Rect around = reference != 0 ? ui::getWindowRect(reference) : ui::kDesktop;
  const ui::Rect own = ui::getWindowRect(window);
  const int32_t width = own.width(), height = own.height();
  // Halves are integer halves. With a desktop from 0 to 1000 and a width of 301, left = 500 - 150
  // = 350.
  int32_t left = (around.left + around.right) / 2 - width / 2;
  int32_t top = (around.top + around.bottom) / 2 - height / 2;
  if (keepOnScreen) {
    const ui::Rect& screen = ui::kDesktop;
    // The left and top checks come last, so they win when the window is larger than the desktop.
    if (left + width > screen.right) left = screen.right - width;
    if (top + height > screen.bottom) top = screen.bottom - height;
    if (left < screen.left) left = screen.left;
    if (top < screen.top) top = screen.top;
  }
  (void)ui::setWindowPos(window, ui::HWND_TOP, ui::Rect{left, top, left + width, top + height},
                         ui::SWP_NOSIZE | ui::SWP_NOZORDER | ui::SWP_NOACTIVATE);
}

void SetMemoryLogTag(const char* moduleName) {
  if (!cvutil::MemoryLogOn()) return;
  const std::string tag = "[" + std::string(moduleName ? moduleName : "").substr(0, 9) + "]";
  // The header is written only when the tag changes, so calling again with the same name writes
  // nothing.
  if (tag == cvutil::MemoryLogTag()) return;
  cvutil::SetMemoryLogTag(tag.c_str());
  cvutil::WriteMemoryLogHeader();
}

void FormatCountedString(cvutil::CountedString& out, const char* format, ...) {
  char work[4096];
  va_list args;
  va_start(args, format);
  // vsnprintf keeps at most 4095 characters and always ends work with a terminator.
  std::vsnprintf(work, sizeof work, format, args);
  va_end(args);
  out.Assign(work);
}

}  // namespace translator
