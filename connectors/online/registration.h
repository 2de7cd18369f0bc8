// File: connectors/online/registration.h
// The data steps of NimboXlator's self-registration, under the connector's names for its tests: the product
// categories of an enabled-products table and the help contents fix (connectors/common/registration.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/registration.h"
#include "platform/base/result.h"
#include "platform/com/types.h"

namespace online {

// The product categories of an enabled-products table; errc::kBadFormat when the table is shorter than its
// count says.
inline platform::Result<std::vector<CATID>> categoriesOf(std::string_view table) {
  return connectors::registration::categoriesOf(table);
}

// Rewrites every line of contents beginning with ":Base" to ":Base " + helpFilePath.
inline std::string fixHelpContents(std::string_view contents, std::string_view helpFilePath) {
  return connectors::registration::fixHelpContents(contents, helpFilePath);
}

}  // namespace online
