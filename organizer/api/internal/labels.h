// File: organizer/api/internal/labels.h
// The label lookup of VerdelApi: a label names a field of the open section's table or one of the synthetic
// labels the connector's table uses for values Organizer does not hold as one field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace organizer::internal {

// The first position whose label equals label exactly (ASCII case counts), else the synthetic label's number
// (1001 … 1031), else -1.
int32_t lookupLabel(const std::vector<std::string>& tableLabels, std::string_view label);

}  // namespace organizer::internal
