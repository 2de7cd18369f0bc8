// Fuzzes the date and time classes of VerdelApi.DLL: arbitrary texts and numbers into the constructors,
// assignments, arithmetic and comparisons. Nothing may read past a text or overflow; a valid object always
// writes a well-formed text and compares equal to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "organizer/api/cv_date_time.h"

namespace {

int32_t word(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void checkDate(CV_Date& d) {
  char text[9];
  d.ToString(text);
  if (!d.IsValid()) {
    if (text[0] != '\0' || d == "" ) std::abort();
    return;
  }
  if (d.GetNumberOfDays() < 0) std::abort();
  if (std::strlen(text) == 8 && !(d == text)) std::abort();
  if (!(d == d.GetNumberOfDays())) std::abort();
  CV_Date copy(d);
  if (!(copy == d)) std::abort();
}

void checkTime(CV_Time& t) {
  char text[5];
  t.ToString(text);
  if (!t.IsValid()) {
    if (text[0] != '\0') std::abort();
    int h, m, s, hs;
    t.GetHMST(&h, &m, &s, &hs);
    if (h != 99 || m != 99 || s != 99 || hs != 99) std::abort();
    return;
  }
  // Minute and second 60 are accepted, so 23:60:60.99 is the largest total.
  if (t.GetNumberOfHSeconds() < -1 || t.GetNumberOfHSeconds() > 8646099) std::abort();
  if (!(t == text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const int32_t n = word(data);
  const int32_t a = word(data + 4);
  const int32_t b = word(data + 8);
  const uint8_t ops = data[12];
  const std::string text(reinterpret_cast<const char*>(data + 13), size - 13);  // NUL-terminated copy

  CV_Date fromText(text.c_str());
  CV_Date fromNumber(n);
  CV_Date fromParts(a % 3000, b % 40, static_cast<int>(n % 400));
  checkDate(fromText);
  checkDate(fromNumber);
  checkDate(fromParts);
  CV_Date work(fromParts);
  work = text.c_str();
  checkDate(work);
  if (ops & 1) work.AddMonths(static_cast<unsigned>(a));
  if (ops & 2) work.SubMonths(static_cast<unsigned>(b));
  if (ops & 4) work.AddYears(static_cast<unsigned>(a) % 1000);
  if (ops & 8) work.SubYears(static_cast<unsigned>(b) % 1000);
  checkDate(work);
  work = fromNumber;
  work = n;
  (void)(work == fromText);
  (void)(work == text.c_str());
  checkDate(work);

  CV_Time tText(text.c_str());
  CV_Time tNumber(n);
  CV_Time tParts(a % 30, b % 70, static_cast<int>(n % 70), static_cast<int>(ops) % 110);
  checkTime(tText);
  checkTime(tNumber);
  checkTime(tParts);
  CV_Time tWork(tParts);
  tWork = text.c_str();
  checkTime(tWork);
  if (ops & 16) tWork.SetFromSeconds(a);
  if (ops & 32) tWork.SetHMS(a % 30, b % 70, n % 70);
  checkTime(tWork);
  tWork = tNumber;
  (void)(tWork == tText);
  (void)(tWork == text.c_str());
  return 0;
}
