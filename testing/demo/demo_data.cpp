// The demo's records, snapshots and their comparison.
#include "testing/demo/demo_data.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/base/text.h"

namespace demo {
namespace {

// Twenty first names: serviceRecord takes the first name from i and the last name from i / 20, so
// records 0 to 19 all share the first last name, and a full and last name pair comes back only
// after 20 × 24 = 480 records.
constexpr const char* kFirst[] = {"Ada",  "Ben",   "Cleo", "Dev",  "Eva",  "Finn", "Gus",  "Hana",
                                  "Ivo",  "Jade",  "Kai",  "Lena", "Milo", "Nora", "Omar", "Pia",
                                  "Quin", "Rosa",  "Sven", "Tara"};
// Twenty-four last names. localRecord indexes both name lists with i shifted by 11 and 7, so its
// names run on a different pattern from serviceRecord's.
constexpr const char* kLast[] = {"Abbott", "Baker", "Castro", "Dunn",   "Ellis", "Frost",  "Grant", "Hayes",
                                 "Irwin",  "Jones", "Keller", "Lowe",   "Mason", "Nolan",  "Olsen", "Price",
                                 "Quade",  "Reyes", "Stone",  "Turner", "Upton", "Vance",  "Walsh", "Young"};
constexpr const char* kCompany[] = {"Acme", "Globex", "Initech", "Umbrella", "Hooli", "Vandelay", "Wonka"};
constexpr const char* kTopic[] = {"Budget review", "Team sync",  "Customer call", "Design review",
                                  "Lunch",         "Dentist",    "Planning",      "Retrospective",
                                  "Training",      "One-on-one", "Release",       "Workshop"};

// Any non-negative i wraps around the list. For example, kCompany has 7 entries, so i = 9 picks
// index 2, "Initech".
template <typename T, size_t N>
const char* pick(const T (&list)[N], int i) {
  return list[static_cast<size_t>(i) % N];
}

std::string lower(std::string_view s) { return platform::text::toLowerAscii(s); }

// Pads to at least two digits: 7 gives "07", while 12 and 123 come back unchanged.
std::string two(int n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// The length and digit check runs before std::stoi, so stoi only ever sees digits. A well-formed
// but impossible date, such as month 13 or 20230230, is rejected by ok().
std::string addDays(const std::string& day, int days) {
  if (day.size() != 8 || day.find_first_not_of("0123456789") != std::string::npos) return "";
  using namespace std::chrono;
  const year_month_day ymd{year{std::stoi(day.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(day.substr(4, 2)))},
                           std::chrono::day{static_cast<unsigned>(std::stoi(day.substr(6, 2)))}};
  if (!ymd.ok()) return "";
  // Going through sys_days lets the day count cross months and years. For example, "20240301" with
  // -1 gives "20240229".
  const year_month_day moved{sys_days{ymd} + std::chrono::days{days}};
  const int y = static_cast<int>(moved.year());
  if (y < 1 || y > 9999) return "";
  std::string yyyy = std::to_string(y);
  yyyy.insert(0, 4 - yyyy.size(), '0');
  return yyyy + two(static_cast<int>(static_cast<unsigned>(moved.month()))) +
         two(static_cast<int>(static_cast<unsigned>(moved.day())));
}

// localtime_r gives the local time zone's date. tm_year counts from 1900 and tm_mon from 0, hence
// the +1900 and +1.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900) + two(local.tm_mon + 1) + two(local.tm_mday);
}

std::vector<outside::nimbo::Pair> serviceRecord(const SectionInfo& section, int i, const std::string& base) {
  const std::string n = std::to_string(i + 1);
  // n numbers records from 1. Take i = 25: the first name is "Finn" (25 % 20 = 5) and the last
  // name is "Baker" (25 / 20 = 1).
  const std::string first = pick(kFirst, i), last = pick(kLast, i / 20);
  // Within a month before and two after the base day, at whole hours from 8 to 17.
  const std::string day = addDays(base, i % 90 - 30);
  // The hour runs from 8 to 17, so DTEND reaches 18 at most. For example, i = 13 starts at 110000
  // and ends at 120000.
  const int hour = 8 + i % 10;
  // Any class other than these four gives an empty record.
  switch (section.capClass) {
    case outside::nimbo::kContacts:
      return {{"Family-Name", last},
              {"Given-Name", first},
              {"Org-Name", pick(kCompany, i)},
              {"E-Mail-Work", lower(first) + "." + lower(last) + n + "@example.com"},
              {"Phone-Work-1", "555-01" + std::to_string(1000 + i)}};
    case outside::nimbo::kAppointments:
      return {{"SUMMARY", std::string(pick(kTopic, i)) + " #" + n},
              {"DTSTART", day + "T" + two(hour) + "0000"},
              {"DTEND", day + "T" + two(hour + 1) + "0000"},
              {"DESCRIPTION", "Seeded service appointment " + n}};
    case outside::nimbo::kTasks:
      return {{"SUMMARY", "Service task #" + n + ": " + pick(kTopic, i + 3)},
              {"DESCRIPTION", "Seeded service task " + n},
              {"DUE", day + "T000000"},
              {"PRIORITY", std::to_string(1 + i % 3)},
              {"Completed-Flag", "0"}};
    case outside::nimbo::kNotes:
      return {{"BODY", "Service note #" + n + ": remember " + pick(kTopic, i + 5) + " with " + first + " " + last}};
    default:
      return {};
  }
}

// The cases are the MemLink section types used in kSections: 3 contacts, 0 calendar, 4 to-do and 6
// notes. Dates fall only on or after base, up to 29 days later, because of i % 30.
memlink::Fields localRecord(const SectionInfo& section, int i, const std::string& base, const std::string& prefix) {
  const std::string n = std::to_string(i + 1);
  const std::string first = pick(kFirst, i + 7), last = pick(kLast, i + 11);
  const std::string day = addDays(base, i % 30);
  // Starts are at half past 9 up to half past 16, and ends on the next full hour. For example, i =
  // 3 runs from 1230 to 1300.
  const int hour = 9 + i % 8;
  switch (section.memlinkType) {
    case 3:
      // The "-n" suffix on Last keeps local records apart even when the name lists repeat.
      return {{"Last", last + "-" + n},
              {"First", first},
              {"Company", prefix},
              {"Email", lower(first) + n + "@" + lower(last) + ".example.org"}};
    case 0:
      return {{"Subject", prefix + " appointment #" + n},
              {"StartDate", day},
              {"StartTime", two(hour) + "30"},
              {"EndDate", day},
              {"EndTime", two(hour + 1) + "00"},
              {"Notes", "Made in the " + lower(prefix)}};
    case 4:
      return {{"Title", prefix + " task #" + n},
              {"Notes", "Made in the " + lower(prefix)},
              {"DueDate", day},
              {"Priority", std::to_string(1 + i % 3)},
              {"Completed", "0"}};
    case 6:
      return {{"Title", prefix + " note #" + n}, {"Body", "Written in the " + lower(prefix) + ": " + pick(kTopic, i) + " ideas"}};
    default:
      return {};
  }
}

// Take mark = 10. {created 12, last 15, live} is added. {12, 15, deleted} counts as nothing. {5,
// 12, live} is changed. {5, 14, deleted} is deleted. {5, 9, live} is skipped.
Moves movesSince(const std::vector<Stamps>& records, int64_t mark) {
  Moves m;
  for (const Stamps& r : records) {
    if (r.last <= mark) continue;
    if (r.created > mark) m.added += r.live ? 1 : 0;
    else if (r.live) ++m.changed;
    else ++m.deleted;
  }
  return m;
}

// ASSIGN_OR_RETURN hands back the first failing fixture call's error. Without since, moves stays
// all zero.
platform::Result<Look> lookAtService(outside::nimbo::Fixture& fixture, const std::string& user, int capClass,
                                     std::optional<int64_t> since) {
  Look look;
  ASSIGN_OR_RETURN(look.mark, fixture.lastChangeNumber(user, capClass));
  ASSIGN_OR_RETURN(look.live, fixture.liveRecords(user, capClass));
  if (since) {
    ASSIGN_OR_RETURN(auto changed, fixture.changedSince(user, capClass, *since));
    std::vector<Stamps> records;
    records.reserve(changed.size());
    // Only the creation number, last number and liveness of each changed entry are kept, which is
    // all movesSince reads.
    for (const auto& c : changed) records.push_back(Stamps{c.created, c.last, c.live});
    look.moves = movesSince(records, *since);
  }
  return look;
}

// With no heads, mark and live stay 0, so an empty store looks like one that has never been
// written. A head's seq serves as its last change number.
platform::Result<Look> lookAtLocal(const std::string& path, std::optional<int64_t> since) {
  ASSIGN_OR_RETURN(auto heads, memlink::readHeads(path));
  Look look;
  std::vector<Stamps> records;
  records.reserve(heads.size());
  for (const memlink::RecordHead& h : heads) {
    look.mark = std::max(look.mark, h.seq);
    look.live += h.deleted ? 0 : 1;
    // The seq > since filter only trims the list; movesSince applies the same test again.
    if (since && h.seq > *since) records.push_back(Stamps{h.created, h.seq, !h.deleted});
  }
  if (since) look.moves = movesSince(records, *since);
  return look;
}

}  // namespace demo
