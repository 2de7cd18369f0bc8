// File: organizer/api/labels.cpp
// The label lookup (internal/labels.h).
#include "organizer/api/internal/labels.h"

namespace organizer::internal {

namespace {

struct Synthetic {
  const char* label;
  int32_t number;
};

constexpr Synthetic kSynthetic[] = {
    {"AlarmDate", 1001},     {"DisplayAlarm", 1002},  {"AlarmLaunch", 1003},    {"AlarmMessage", 1004},
    {"AlarmTime", 1005},     {"AlarmTune", 1006},     {"ItemDuration", 1007},   {"Completed", 1009},
    {"ToDo_Completion", 1010}, {"OrgPriority", 1015}, {"SectionName", 1016},    {"WorkTelExt1", 1017},
    {"AnivSTime", 1018},     {"AnivETime", 1019},     {"AnivEDate", 1020},      {"PlanSTime", 1021},
    {"PlanETime", 1022},     {"PlanEDate", 1023},     {"CalendarSTime", 1024},  {"CalendarETime", 1025},
    {"CalendarEDate", 1026}, {"CallETime", 1027},     {"CallSDate", 1028},      {"OtherTelExt1", 1029},
    {"Car Phone", 1030},     {"Mobile Phone", 1031},
};

}  // namespace

// Table labels are searched first, in order, so a repeated label answers its first position and a
// table label hides a synthetic one of the same text; -1 when neither matches. For example,
// "AlarmTime" missing from the table gives 1005.
int32_t lookupLabel(const std::vector<std::string>& tableLabels, std::string_view label) {
  for (size_t i = 0; i < tableLabels.size(); ++i)
    if (tableLabels[i] == label) return static_cast<int32_t>(i);
  for (const Synthetic& s : kSynthetic)
    if (label == s.label) return s.number;
  return -1;
}

// emplace never replaces a key already present, so inserting the table labels before the synthetic
// ones gives the same answers as lookupLabel.
LabelIndex::LabelIndex(const std::vector<std::string>& tableLabels) : tableSize_(tableLabels.size()) {
  // The first position of a label wins, and a table label wins over a synthetic one of the same text.
  for (size_t i = 0; i < tableLabels.size(); ++i) index_.emplace(tableLabels[i], static_cast<int32_t>(i));
  for (const Synthetic& s : kSynthetic) index_.emplace(s.label, s.number);
}

// A label that is neither in the table nor synthetic answers -1.
int32_t LabelIndex::find(std::string_view label) const {
  auto it = index_.find(label);
  return it == index_.end() ? -1 : it->second;
}

}  // namespace organizer::internal
