// File: organizer/api/internal/labels.h
// The label lookup of VerdelApi: a label names a field of the open section's table or one of the synthetic
// labels the connector's table uses for values Organizer does not hold as one field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace organizer::internal {

// The first position whose label equals label exactly (ASCII case counts), else the synthetic label's number
// (1001 … 1031), else -1.
int32_t lookupLabel(const std::vector<std::string>& tableLabels, std::string_view label);

// A table's labels with the synthetic ones, indexed once so each field read or written finds its label in one
// hash look-up: find() answers as lookupLabel(tableLabels, label) does.
class LabelIndex {
 public:
  LabelIndex() = default;
  explicit LabelIndex(const std::vector<std::string>& tableLabels);
  int32_t find(std::string_view label) const;
  // How many table labels it was made of.
  size_t tableSize() const { return tableSize_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> index_;
  size_t tableSize_ = 0;
};

}  // namespace organizer::internal
