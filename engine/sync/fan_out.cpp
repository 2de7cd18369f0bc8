// Series fanned out into occurrences (see fan_out.h).
#include "engine/sync/fan_out.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "connectors/common/codes.h"
#include "translator/runtime/repeat.h"

namespace cvengine::sync {

using platform::Error;
using platform::Result;

namespace {

// Codes that FieldMap::slotOfCode resolves to the start date and end date slots in occurrencesOf.
constexpr int32_t kStartDateCode = 17020;
constexpr int32_t kEndDateCode = 17040;
constexpr int32_t kLastDay = 219146;  // 31 December 2499
// Days back from and ahead of today that fanWindow uses when the filters give no calendar-back or
// fan-out value.
constexpr int32_t kDefaultBack = 365;
constexpr int32_t kDefaultAhead = 730;

// Days from 1 January 1900 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from 1 March, so a leap day is the last day of its year and the month
  // lengths before it follow a fixed pattern. Tracing 1900-01-01: y becomes 1899, era 4, yoe 299,
  // doy 306, doe 109513, and 4*146097+109513-693901 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 693901;  // 693901: 1 January 1900 counted from 1 March of year 0
}

// Splits comma-separated integers. A piece that is empty or not wholly an integer empties the
// whole result, so "" and a trailing comma both yield {}.
std::vector<int64_t> numbersOf(std::string_view text) {
  std::vector<int64_t> out;
  size_t i = 0;
  // Stops after 200000 values and ignores the rest of the text.
  while (i <= text.size() && out.size() < 200000) {
    size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) comma = text.size();
    int64_t x = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + comma, x);
    if (ec != std::errc() || p != text.data() + comma) return {};
    out.push_back(x);
    i = comma + 1;
  }
  return out;
}

// The 35 leading numbers of a repeat text: 9 scalars, 7 weekday flags, 12 month flags, 6 week
// flags, then the exclusion count at index 34. The exclusions follow the count.
constexpr size_t kFixedNumbers = 9 + 7 + 12 + 6 + 1;

}  // namespace

bool repeatRecordOf(std::string_view text, translator::RepeatRecord& r) {
  const std::vector<int64_t> n = numbersOf(text);
  // The text must hold exactly 35 + count numbers. For example, 35 numbers ending in 0 pass with
  // no exclusions, while 36 numbers ending in 0 fail.
  if (n.size() < kFixedNumbers || n[kFixedNumbers - 1] < 0 ||
      n.size() != kFixedNumbers + static_cast<size_t>(n[kFixedNumbers - 1])) {
    return false;
  }
  // Out-of-range values are clamped to the field's width rather than rejected.
  auto s16 = [](int64_t x) { return static_cast<int16_t>(std::clamp<int64_t>(x, INT16_MIN, INT16_MAX)); };
  auto s32 = [](int64_t x) { return static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)); };
  r.type = s16(n[0]);
  r.start = s32(n[1]);
  r.end = s32(n[2]);
  r.frequency = s16(n[3]);
  r.days = s16(n[4]);
  r.dayOfMonth = s16(n[5]);
  r.month = s16(n[6]);
  r.weekday = s16(n[7]);
  r.week = s16(n[8]);
  for (size_t k = 0; k < 7; ++k) r.weekdays[k] = s16(n[9 + k]);
  for (size_t k = 0; k < 12; ++k) r.months[k] = s16(n[16 + k]);
  // Only five week flags are read. The sixth, at index 33, is skipped.
  for (size_t k = 0; k < 5; ++k) r.weeks[k] = s16(n[28 + k]);
  std::set<int32_t> excluded;
  // The set sorts the exclusions and drops duplicates, so "…,2,50,50" yields the single exclusion
  // 50.
  for (size_t k = kFixedNumbers; k < n.size(); ++k) excluded.insert(s32(n[k]));
  r.exclusions.assign(excluded.begin(), excluded.end());
  return true;
}

std::string repeatTextOf(const translator::RepeatRecord& r) {
  // Type 0 means no repeat and gives "". Any other record is written in the layout that
  // repeatRecordOf reads back.
  if (r.type == 0) return "";
  std::vector<int64_t> n = {r.type, r.start, r.end, r.frequency, r.days, r.dayOfMonth, r.month, r.weekday, r.week};
  n.insert(n.end(), r.weekdays.begin(), r.weekdays.end());
  n.insert(n.end(), r.months.begin(), r.months.end());
  n.insert(n.end(), r.weeks.begin(), r.weeks.end());
  n.push_back(0);  // the sixth week flag, which the record does not keep
  const std::set<int32_t> excluded(r.exclusions.begin(), r.exclusions.end());
  n.push_back(static_cast<int64_t>(excluded.size()));
  n.insert(n.end(), excluded.begin(), excluded.end());
  std::string out;
  for (int64_t x : n) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}


int32_t dayOfDate(std::string_view date) {
  // Only the first 8 characters are read. Anything after them is ignored.
  if (date.size() < 8) return -1;
  int y = 0, m = 0, d = 0;
  auto num = [&](size_t at, size_t len, int& out) {
    auto [p, ec] = std::from_chars(date.data() + at, date.data() + at + len, out);
    return ec == std::errc() && p == date.data() + at + len;
  };
  if (!num(0, 4, y) || !num(4, 2, m) || !num(6, 2, d) || m < 1 || m > 12 || d < 1 || d > 31) return -1;
  const int64_t day = daysFromCivil(y, m, d);
  // The round trip through dateOfDay rejects impossible dates. For example, 20230231 comes back as
  // 20230303, so it returns -1. Dates before 1900 or after kLastDay are rejected too.
  if (day < 0 || day > kLastDay || dateOfDay(static_cast<int32_t>(day)) != date.substr(0, 8)) return -1;
  return static_cast<int32_t>(day);
}

std::string dateOfDay(int32_t day) {
  // Inverts daysFromCivil. Day 0 becomes z = 693901, which decodes to "19000101".
  const int64_t z = int64_t{day} + 693901;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

int32_t today() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int32_t>(daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
}

// Items are split on ';'. Items without '=' are skipped, and a later item with the same key
// overrides an earlier one.
FanWindow fanWindow(std::string_view filters, int32_t now) {
  int32_t back = kDefaultBack, ahead = kDefaultAhead;
  size_t i = 0;
  while (i < filters.size()) {
    size_t end = filters.find(';', i);
    if (end == std::string_view::npos) end = filters.size();
    const std::string_view item = filters.substr(i, end - i);
    i = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    int32_t days = -1;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
    // A value that is not wholly a number from 0 to 36500 is ignored, and the default stays.
    if (ec != std::errc() || p != value.data() + value.size() || days < 0 || days > 36500) continue;
    if (key == "calendar-back") back = days;
    if (key == "fan-out") ahead = days;
  }
  // With now 45000 and "fan-out=400", the window is from 44635 to 45400. Both ends are clamped to
  // 0..kLastDay.
  return FanWindow{std::max(0, now - back), std::min(kLastDay, now + ahead)};
}

std::vector<Occurrence> occurrencesOf(const FieldMap& map, const Values& series, FanWindow window, size_t limit) {
  std::vector<Occurrence> out;
  const int repeatSlot = map.slotOfCode(kRepeatSlotCode);
  const int startSlot = map.slotOfCode(kStartDateCode);
  const int endSlot = map.slotOfCode(kEndDateCode);
  // A slot that is missing from the map or beyond the series' values reads as "". For a date slot,
  // that gives -1.
  auto valueAt = [&](int slot) -> std::string { return slot >= 0 && size_t(slot) < series.size() ? series[size_t(slot)] : ""; };
  const int32_t recordStart = dayOfDate(valueAt(startSlot));
  const int32_t recordEnd = dayOfDate(valueAt(endSlot));
  // Each occurrence copies the series sized to the map, drops the repeat and moves the start to
  // its own date. The end moves by the same offset: with start 100, end 101 and an occurrence at
  // 114, the end becomes 115.
  auto at = [&](int32_t day) {
    Occurrence o;
    o.date = dateOfDay(day);
    o.values = series;
    o.values.resize(map.slots.size());
    if (repeatSlot >= 0) o.values[size_t(repeatSlot)].clear();
    if (startSlot >= 0) o.values[size_t(startSlot)] = o.date;
    if (endSlot >= 0 && recordEnd >= 0 && recordStart >= 0) {
      o.values[size_t(endSlot)] = dateOfDay(std::clamp(recordEnd + (day - recordStart), 0, kLastDay));
    }
    out.push_back(std::move(o));
  };
  translator::RepeatRecord r;
  // With no repeat, or a repeat text that cannot be read, the record stands for itself. If its
  // start date is unreadable, there is no occurrence at all.
  if (valueAt(repeatSlot).empty() || !repeatRecordOf(valueAt(repeatSlot), r)) {
    if (recordStart >= 0) at(recordStart);
    return out;
  }
  // A repeat without its own start takes the record's start date.
  if (r.start <= 0 && recordStart >= 0) r.start = recordStart;
  const std::set<int32_t> excluded(r.exclusions.begin(), r.exclusions.end());
  int32_t current = -1, next = -1, previous = -1;
  // Bounded both by iterations and by the result limit. Occurrences before the window or excluded
  // are skipped, but the walk goes on past them.
  for (int guard = 0; guard < 400000 && out.size() < limit; ++guard) {
    if (translator::NextOccurrence(r, current, next) != 0) break;
    // Stops if NextOccurrence fails to move forward, so a repeat that never advances cannot loop.
    if (previous >= 0 && next <= previous) break;
    // A negative r.end means the repeat has no end of its own, so only the window bounds it.
    if ((r.end >= 0 && next > r.end) || next > window.to) break;
    previous = next;
    if (next >= window.from && !excluded.count(next)) at(next);
  }
  return out;
}

std::string withExclusions(std::string_view repeat, const std::vector<int32_t>& days) {
  std::vector<int64_t> n = numbersOf(repeat);
  // An empty text, or one that numbersOf cannot parse, is returned unchanged.
  if (repeat.empty() || n.size() < kFixedNumbers) return std::string(repeat);
  std::set<int64_t> all(n.begin() + kFixedNumbers, n.end());
  all.insert(days.begin(), days.end());
  // Keeps indices 0 to 33, replaces the old count with the merged count and appends the merged
  // days. For example, "…,1,40" with {30,40} becomes "…,2,30,40".
  n.resize(kFixedNumbers - 1);
  n.push_back(static_cast<int64_t>(all.size()));
  n.insert(n.end(), all.begin(), all.end());
  std::string out;
  for (int64_t x : n) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}

Result<std::vector<FanParent>> loadFanOuts(platform::Db& db, int64_t pair, std::string_view user, size_t slots) {
  // Ordering by side and parent keeps each parent's rows together. The series row, whose day is
  // "", sorts before its children, and "YYYYMMDD" days sort in date order.
  ASSIGN_OR_RETURN(auto s, db.prepare("SELECT side, parent, day, uid, image FROM sync_fanout WHERE pair = ? AND "
                                      "user = ? ORDER BY side, parent, day"));
  s.bind(1, pair).bind(2, user);
  std::vector<FanParent> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    const int side = static_cast<int>(s.int64(0));
    const std::string parent = s.text(1), day = s.text(2);
    auto blob = s.blob(4);
    auto image = decodeValues(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), slots);
    // A single unreadable image fails the whole load.
    if (!image) {
      return Error(platform::errc::kBadFormat, "the fan-out of " + parent + " of pair " + std::to_string(pair) +
                                                   ": " + image.error().text());
    }
    // A new parent starts whenever the side or the parent uid changes. A parent that has only
    // child rows keeps an empty image.
    if (out.empty() || out.back().side != side || out.back().uid != parent) {
      FanParent p;
      p.side = side;
      p.uid = parent;
      p.stored = true;
      out.push_back(std::move(p));
    }
    if (day.empty()) {
      out.back().image = std::move(*image);
    } else {
      out.back().children.push_back(FanChild{day, s.text(3), std::move(*image)});
    }
  }
  return out;
}

Result<void> saveFanOuts(platform::Db& db, int64_t pair, std::string_view user, const std::vector<FanParent>& parents) {
  // Every stored row of the pair and user is removed before the parents are written again. A
  // parent dropped from `parents` therefore leaves no rows.
  ASSIGN_OR_RETURN(auto clear, db.prepare("DELETE FROM sync_fanout WHERE pair = ? AND user = ?"));
  clear.bind(1, pair).bind(2, user);
  RETURN_IF_ERROR(clear.run());
  ASSIGN_OR_RETURN(auto put, db.prepare("INSERT OR REPLACE INTO sync_fanout(pair, user, side, parent, day, uid, "
                                        "image) VALUES(?,?,?,?,?,?,?)"));
  auto row = [&](const FanParent& p, const std::string& day, const std::string& uid, const Values& image) {
    const std::string bytes = encodeValues(image);
    put.bind(1, pair).bind(2, user).bind(3, int64_t{p.side}).bind(4, p.uid).bind(5, day).bind(6, uid);
    put.bindBlob(7, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    auto r = put.run();
    // Reset runs before the result is returned, so the statement can be bound again for the next
    // row even after a failed run.
    put.reset();
    return r;
  };
  for (const FanParent& p : parents) {
    // A series never written whole (its occurrences known from an interrupted run's journal only) keeps its
    // children without a series row: they stay its occurrences, never records of their own.
    if (!p.image.empty()) RETURN_IF_ERROR(row(p, "", "", p.image));
    for (const FanChild& c : p.children) RETURN_IF_ERROR(row(p, c.date, c.uid, c.image));
  }
  return platform::success();
}

FoldReport fold(const FieldMap& map, int side, std::vector<FanParent>& parents, SideExport& exported,
                const std::vector<bool>& ignore) {
  FoldReport report;
  const size_t slots = map.slots.size();
  const int repeatSlot = map.slotOfCode(kRepeatSlotCode);
  std::unordered_map<std::string_view, size_t> index;
  // The keys view the records' uids. The index is not used after the records are moved out at the
  // end.
  for (size_t i = 0; i < exported.records.size(); ++i) index[exported.records[i].uid] = i;
  std::vector<bool> drop(exported.records.size(), false);
  std::vector<SideRecord> parentsShown;
  for (auto p = parents.begin(); p != parents.end();) {
    // Parents of the other side pass through untouched.
    if (p->side != side) {
      ++p;
      continue;
    }
    // Images are sized to the map, so the comparison with valuesOf(slots) compares like with like.
    for (FanChild& c : p->children) c.image.resize(slots);
    std::vector<int32_t> excluded;
    const size_t had = p->children.size();
    std::vector<FanChild> kept;
    for (FanChild& c : p->children) {
      auto it = index.find(c.uid);
      bool deleted = false, changed = false;
      if (it == index.end()) {
        // A child missing from the export counts as deleted only in a complete, non-delta export.
        // In a delta or partial export, its absence says nothing.
        deleted = exported.complete && !exported.delta;
      } else {
        const SideRecord& r = exported.records[it->second];
        // Folded children are removed from the export, since their parent record stands for them.
        drop[it->second] = true;
        if (r.status == connectors::kExportDeleted) {
          deleted = true;
        } else if (r.contentKnown) {
          const Values v = r.valuesOf(slots);
          // Slots whose comparison starts again (a changed map) take what the record holds.
          for (size_t i = 0; i < slots && i < ignore.size(); ++i) {
            if (ignore[i]) c.image[i] = v[i];
          }
          changed = v != c.image;
        }
        if (changed) drop[it->second] = false;  // a record of its own from now on
      }
      if (deleted || changed) {
        ++(deleted ? report.deleted : report.detached);
        // A child whose date cannot be read is still counted, but it adds no exclusion.
        if (int32_t day = dayOfDate(c.date); day >= 0) excluded.push_back(day);
        continue;
      }
      kept.push_back(std::move(c));
    }
    p->children = std::move(kept);
    if (p->image.empty()) {  // known from a journal only: its children stay out of the export
      ++p;
      continue;
    }
    SideRecord shown;
    shown.uid = p->uid;
    shown.values = p->image;
    shown.values.resize(slots);
    // Exclusions are added only when the map has a repeat slot.
    if (!excluded.empty() && repeatSlot >= 0) {
      shown.values[size_t(repeatSlot)] = withExclusions(shown.values[size_t(repeatSlot)], excluded);
    }
    // Requires that this fold removed the last children. A parent that had no children before
    // keeps its record.
    if (had > 0 && p->children.empty() && !excluded.empty()) {
      // Every occurrence is gone from the side: so is the series.
      ++report.gone;
      // In a full, complete export, leaving the parent out already reads as a deletion. Otherwise
      // the deletion must be stated.
      if (exported.delta || !exported.complete) {
        shown.status = connectors::kExportDeleted;
        parentsShown.push_back(std::move(shown));
      }
      p = parents.erase(p);
      continue;
    }
    if (!excluded.empty()) {
      shown.status = exported.delta ? connectors::kExportChanged : connectors::kExportPresent;
      // The stored image takes on the new exclusions, so the next fold starts from what was shown.
      p->image = shown.values;
      parentsShown.push_back(std::move(shown));
    } else if (!exported.delta) {
      parentsShown.push_back(std::move(shown));
    }
    ++p;
  }
  std::vector<SideRecord> records;
  records.reserve(exported.records.size() + parentsShown.size());
  // Rebuilds the export from the records that are not folded, followed by the parent records.
  for (size_t i = 0; i < exported.records.size(); ++i) {
    if (!drop[i]) records.push_back(std::move(exported.records[i]));
  }
  for (SideRecord& r : parentsShown) records.push_back(std::move(r));
  exported.records = std::move(records);
  return report;
}

}  // namespace cvengine::sync
