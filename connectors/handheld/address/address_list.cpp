/*
 * Turns an 8-bit recipient-list text into CRecip objects appended to the caller's list.
 * ParseAddressList widens the text, builds the token scanner and an AddressParseState around the
 * list, and runs AddressListParser against that state. The state's methods hand out tokens and
 * collect the address, type, display name and remark of the entry in progress. createRecipient
 * turns those fields into one recipient and empties them for the next entry. Token texts stay
 * owned by the state until createRecipient clears them, and any allocation failure travels as
 * std::bad_alloc and leaves as E_OUTOFMEMORY.
 */
#include "connectors/handheld/address/address_list.h"

#include <new>
#include <string>

#include "connectors/handheld/address/address_scanners.h"
#include "connectors/handheld/address/internal/parse_state.h"
#include "connectors/handheld/address/recip.h"
#include "cvutil/session_log.h"

namespace handheld::address {
namespace {

// An empty std::function means no sink was given, and the line then goes to the session trace log.
void traceLine(const AddressTrace& trace, const std::string& line) {
  if (trace) {
    trace(line);
  } else {
    cvutil::LogTrace0(line.c_str());
  }
}

bool isSpaceOrTab(char16_t u) { return u == ' ' || u == '\t'; }

AddressText filtered(const AddressText& text) {
  return AddressFilterScanner(text, u",", false).run();
}

// The narrowed copy holds the 8-bit bytes that SetProps receives and lives until SetProps returns.
// A negative result is thrown as bad_alloc, so ParseAddressList reports it as E_OUTOFMEMORY.
void setText(CRecip& recip, uint32_t tag, const AddressText& text) {
  const std::string narrow = Narrow(text);
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszA = const_cast<char*>(narrow.c_str());
  if (recip.SetProps(1, &value, nullptr) < 0) throw std::bad_alloc();
}

}  // namespace

AddressParseState::AddressParseState(std::vector<std::unique_ptr<CRecip>>& recipients, AddressListScanner& tokens,
                                     const AddressTrace& traceTo)
    : list(&recipients), scanner(&tokens), trace(&traceTo) {
  tokenTexts.reserve(16);
}

// Each token text sits in its own heap object, so the pointer handed out stays valid while
// tokenTexts grows. It stays valid only until createRecipient clears the store.
int AddressParseState::readToken(const AddressText** value) {
  const int code = scanner->yylex();
  CheckAllocation();
  tokenTexts.push_back(std::make_unique<AddressText>(scanner->text()));
  *value = tokenTexts.back().get();
  return code;
}

// A null token adds nothing to the remark. createRecipient later shows the remark in parentheses
// after the display name, so 'jo@mailhost ann@mailhost' ends with the name '(ann@mailhost)'.
void AddressParseState::badToken(const AddressText* text) {
  const AddressText token = text ? *text : AddressText();
  remark += token;
  traceLine(*trace, "PARSE ERROR: \"" + Narrow(token) + "\"");
}

void AddressParseState::setPlain(const char16_t* type, const AddressText* text) {
  addressType = type;
  address = text ? *text : AddressText();
}

void AddressParseState::createRecipient() {
  tokenTexts.clear();
  // Each field is filtered before it is tested for emptiness, so a field the filter empties counts
  // as empty.
  address = filtered(address);
  displayName = filtered(displayName);
  remark = filtered(remark);
  // An entry of blanks alone (or a lone type prefix) leaves neither a name nor an address: like an empty
  // entry it makes no recipient, since a recipient with nothing to render would fail the whole list.
  if (address.empty() && displayName.empty() && remark.empty()) {
    addressType.clear();
    return;
  }
  CheckAllocation();
  auto recip = std::make_unique<CRecip>();
  if (!address.empty()) {
    setText(*recip, PR_EMAIL_ADDRESS_A, address);
    address.clear();
  }
  if (!addressType.empty()) {
    setText(*recip, PR_ADDRTYPE_A, addressType);
    addressType.clear();
  }
  // The remark goes straight after the name: name 'Jo' and remark 'x' give 'Jo(x)', and an empty
  // name gives '(x)'. Each field is cleared once written, so the next entry starts empty.
  if (!displayName.empty() || !remark.empty()) {
    if (!remark.empty()) {
      displayName += u"(" + remark + u")";
      remark.clear();
    }
    setText(*recip, PR_DISPLAY_NAME_A, displayName);
    displayName.clear();
  }
  list->push_back(std::move(recip));
}

void AddressParseState::removeEnclosingParentheses() {
  AddressText& t = displayName;
  size_t first = 0;
  while (first < t.size() && isSpaceOrTab(t[first])) ++first;
  if (first == t.size()) return;
  size_t last = t.size() - 1;
  while (isSpaceOrTab(t[last])) --last;
  // Blanks and tabs at both ends are skipped. The trimmed name must be '(...)', or '"(...)"' with
  // at least four units, so open and close land on the outer brackets inside any quotes.
  const bool parens = last > first && t[first] == '(' && t[last] == ')';
  const bool quoted = last >= first + 3 && t[first] == '"' && t[first + 1] == '(' && t[last] == '"' && t[last - 1] == ')';
  if (!parens && !quoted) return;
  const size_t open = t[first] == '(' ? first : first + 1;
  const size_t close = t[last] == ')' ? last : last - 1;
  int depth = 1;
  // The walk meets the partner at close before the end of the name, since close is the last bracket; the
  // bound only guards against looping.
  size_t i = open + 1;
  for (size_t steps = 0; steps < 2 * t.size() + 2; ++steps, ++i) {
    if (i >= t.size()) {
      if (--depth == 0) return;
      i = static_cast<size_t>(-1);  // on from the first unit
      continue;
    }
    if (t[i] == '(') {
      ++depth;
    } else if (t[i] == ')') {
      --depth;
      if (i == close) {
        // Erasing close first keeps open's index valid. Trace of '"((a)"': open is 1 and close is
        // 4; the '(' at 2 lifts depth to 2, and the ')' at 4 drops it to 1 at close. The result is
        // '"(a"', which filtering later reads as '(a'.
        t.erase(close, 1);
        t.erase(open, 1);
        return;
      }
      // A partner found before close means the outer brackets belong to different groups, as in
      // '(a) (b)', which is left as it stands.
      if (depth == 0) return;
    }
  }
}

HRESULT ParseAddressList(const char* text, std::vector<std::unique_ptr<CRecip>>& list, const AddressTrace& trace) {
  try {
    // A null text is read as an empty list, which gives no recipients and S_OK.
    AddressListScanner scanner(WidenText(text ? text : ""));
    AddressParseState state(list, scanner, trace);
    const int result = AddressListParser(state);
    // Text the scanner set aside goes only to the trace and does not change the result.
    if (!scanner.unplaced().empty()) traceLine(trace, "address list: text no rule took: \"" + Narrow(scanner.unplaced()) + "\"");
    // A nonzero parser result means it gave up. Recipients it already appended stay in the
    // caller's list.
    return result == 0 ? S_OK : E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace handheld::address
