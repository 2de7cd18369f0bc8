// File: connectors/handheld/address/internal/parse_state.h
// The state of one address-list parse, shared by ParseAddressList and the generated parser's actions.
#pragma once

#include <memory>
#include <vector>

#include "connectors/handheld/address/address_list.h"
#include "connectors/handheld/address/address_scanners.h"
#include "connectors/handheld/address/address_text.h"

namespace handheld::address {

struct AddressParseState {
  AddressParseState(std::vector<std::unique_ptr<CRecip>>& recipients, AddressListScanner& tokens,
                    const AddressTrace& traceTo);

  // The parser's token source: the next token, its text kept until the entry it belongs to is complete.
  int readToken(const AddressText** value);
  // A token that fits no entry: kept as a remark and reported.
  void badToken(const AddressText* text);
  // The entry is complete: one recipient from the collected parts, which are emptied.
  void createRecipient();
  // "address (name)": the parentheses round the whole display name go.
  void removeEnclosingParentheses();
  void setAddress(const AddressText* text) { address = text ? *text : AddressText(); }
  void setType(const AddressText* text) { addressType = text ? *text : AddressText(); }
  void setPlain(const char16_t* type, const AddressText* text);
  void setName(const AddressText* text) { displayName = text ? *text : AddressText(); }
  void appendName(const AddressText* text) {
    if (text) displayName += *text;
  }

  std::vector<std::unique_ptr<CRecip>>* list;
  AddressListScanner* scanner;
  std::vector<std::unique_ptr<AddressText>> tokenTexts;  // freed each time an entry is complete
  AddressText displayName;
  AddressText address;
  AddressText addressType;
  AddressText remark;
  bool endReached = false;
  const AddressTrace* trace;
};

// The generated parser: 0 accepted, 1 gave up after an error it could not recover from, 2 stack exhausted.
int AddressListParser(AddressParseState& state);

}  // namespace handheld::address
