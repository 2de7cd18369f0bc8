// File: connectors/online/registration.h
// The steps of NimboXlator's self-registration that do not need the module's exports, so tests can drive them
// directly: the product categories from the enabled-products table, and the help contents fix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/com/types.h"

namespace online {

// The product categories of an enabled-products table (little-endian u32 count, then count u32 masks): bit j
// of mask i is category {994F5110-3F91-11D2-AE6F-00104B220B5A} with 32·i + j added to its first field. The
// table is read by its count, never past its end: a count larger than the masks present fails with
// errc::kBadFormat, as does a table shorter than its count field.
platform::Result<std::vector<CATID>> categoriesOf(std::string_view table);

// Rewrites every line of contents beginning with ":Base" to ":Base " + helpFilePath, keeping the other lines
// and the line ends as they were.
std::string fixHelpContents(std::string_view contents, std::string_view helpFilePath);

}  // namespace online
