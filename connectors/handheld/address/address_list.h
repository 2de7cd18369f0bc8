// File: connectors/handheld/address/address_list.h
// Reading a recipient-list text ("Jo Smith <jo@mailhost>, SMTP:ann@mailhost") into recipients.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/com/types.h"

namespace handheld::address {

class CRecip;

// Where the reader's diagnostics go: "PARSE ERROR" lines for tokens that fit no entry, and the units the token
// scanner could not place. The default (an empty function) is the session trace log.
using AddressTrace = std::function<void(std::string_view line)>;

// Reads text (8-bit, current code page, NUL-terminated) with the address-list token scanner and parser and
// appends one recipient per entry to list, with its address, address type and display name. A token that fits
// no entry becomes a remark in parentheses at the end of that entry's display name and a "PARSE ERROR" line to
// trace; the reading goes on. S_OK; E_FAIL when the parser gives up; E_OUTOFMEMORY. Recipients appended
// before a failure stay. Never ends the process.
HRESULT ParseAddressList(const char* text, std::vector<std::unique_ptr<CRecip>>& list,
                         const AddressTrace& trace = {});

}  // namespace handheld::address
