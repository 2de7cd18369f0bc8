// Feeds arbitrary bytes to the address-book access layer's readers as an address-book library may hand them:
// an entry-id text, a label, and a property array of any length whose elements carry any tag, any type (error
// values and wrong types included: a value's type is the one its tag carries, its id any), null pointers
// and lists of any size. Every field is read and every e-mail
// rule applied: nothing may crash or read past what it was given, a value read never exceeds its bound, a
// value read and written back never shortens the one the contact holds, an id text that decodes encodes back
// to itself, and an e-mail write always yields the list it promised: the second or third address reads back
// as written and every other address of the list stays in its place.
//
// Input: line 1 the id text, line 2 the label, line 3 the value to write; then per element one tag byte (an
// index into the interesting tags, or a raw tag when above them: four bytes follow), one shape byte (0 text,
// 1 null text, 2 number, 3 list, 4 error value, 5 binary, 6 a text longer than a contact's values: a count
// byte, a text repeated, and one byte more), and for texts and lists a count byte and the texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/addressbook/wab_values.h"

namespace {

using namespace addressbook;
namespace wab = outside::wab32;

struct Input {
  std::string_view rest;
  bool empty() const { return rest.empty(); }
  uint8_t byte() {
    if (rest.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return b;
  }
  std::string line() {
    size_t end = rest.find('\n');
    std::string out(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return out;
  }
  std::string text(size_t most) {
    size_t n = std::min<size_t>(byte(), most);
    n = std::min(n, rest.size());
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  const std::string idTextIn = in.line();
  const std::string label = in.line();
  const std::string value = in.line();

  if (auto bytes = idBytes(idTextIn)) {
    std::string upper;
    for (char c : idTextIn) upper.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c);
    if (idText(*bytes) != upper) std::abort();
  }
  auto number = fieldNumber(label);

  // The property array: storage that outlives the array's pointers.
  std::deque<std::string> texts;
  std::deque<std::vector<char*>> lists;
  std::vector<wab::SPropValue> props;
  while (!in.empty() && props.size() < 64) {
    uint8_t t = in.byte();
    uint32_t tag;
    if (t < kPropertyTags.size()) {
      tag = kPropertyTags[t];
    } else {
      tag = 0;
      for (int i = 0; i < 4; ++i) tag = (tag << 8) | in.byte();
    }
    wab::SPropValue v{};
    const uint8_t shape = in.byte() % 7;
    switch (shape) {
      case 0:
        texts.push_back(in.text(255));
        v.ulPropTag = wab::propTag(wab::PT_STRING8, wab::propId(tag));
        v.Value.lpszA = texts.back().data();
        break;
      case 1:
        v.ulPropTag = wab::propTag(wab::PT_STRING8, wab::propId(tag));
        v.Value.lpszA = nullptr;
        break;
      case 2:
        // A number under any id: PT_I2 or PT_LONG, as the tag's own type says when it is one of them.
        v.ulPropTag = wab::propType(tag) == wab::PT_I2 ? tag : wab::propTag(wab::PT_LONG, wab::propId(tag));
        v.Value.l = static_cast<int32_t>(in.byte() << 8 | in.byte());
        break;
      case 3: {
        const size_t count = in.byte() % 9;
        lists.emplace_back();
        for (size_t i = 0; i < count; ++i) {
          if (in.byte() % 5 == 0) {
            lists.back().push_back(nullptr);
          } else {
            texts.push_back(in.text(64));
            lists.back().push_back(texts.back().data());
          }
        }
        v.ulPropTag = wab::propTag(wab::PT_MV_STRING8, wab::propId(tag));
        v.Value.MVszA.cValues = static_cast<uint32_t>(count);
        v.Value.MVszA.lppszA = count ? lists.back().data() : nullptr;
        break;
      }
      case 4:
        v.ulPropTag = wab::propTag(wab::PT_ERROR, wab::propId(tag));
        v.Value.err = wab::MAPI_E_NOT_FOUND;
        break;
      case 6: {
        std::string unit = in.text(8);
        if (unit.empty()) unit = "x";
        std::string longText;
        while (longText.size() < kMaxValue - 2) longText += unit;
        longText.resize(kMaxValue - 2 + in.byte() % 5, 'y');
        texts.push_back(std::move(longText));
        v.ulPropTag = wab::propTag(wab::PT_STRING8, wab::propId(tag));
        v.Value.lpszA = texts.back().data();
        break;
      }
      default:
        texts.push_back(in.text(32));
        v.ulPropTag = wab::propTag(wab::PT_BINARY, wab::propId(tag));
        v.Value.bin.cb = static_cast<uint32_t>(texts.back().size());
        v.Value.bin.lpb = reinterpret_cast<uint8_t*>(texts.back().data());
        break;
    }
    props.push_back(v);
  }
  const PropertyArray array{props.data(), static_cast<uint32_t>(props.size())};

  for (int field = -1; field <= 35; ++field) {
    if (readField(array, field).size() > kMaxValue) std::abort();
  }
  if (number && readField(array, *number).size() > kMaxValue) std::abort();
  (void)array.entryId();
  // What a text reads as, written back, is refused exactly when the contact holds more than it hands out.
  for (size_t i = 0; i < array.count && i < kPropertyTags.size(); ++i) {
    const auto read = array.text(i, kPropertyTags[i]);
    if (!read) continue;
    const char* held = array.values[i].Value.lpszA;
    const bool longer = held && std::strlen(held) > kMaxValue;
    if (read->size() > kMaxValue || array.holdsLonger(i, kPropertyTags[i], *read) != longer) std::abort();
  }

  const auto oldList = array.list(kEmailListIndex, wab::PR_CONTACT_EMAIL_ADDRESSES);
  const std::string primary = array.primaryEmail();
  for (int field : {kFieldEmail, kFieldEmail2, kFieldEmail3}) {
    for (bool isNew : {false, true}) {
      const EmailWrite w = emailWrite(field, value, primary, oldList, isNew);
      if (field == kFieldEmail && (!w.primary || *w.primary != value)) std::abort();
      if (field != kFieldEmail && (!w.list || w.list->size() < 2)) std::abort();
      if (w.list && w.types && w.types->size() != w.list->size()) std::abort();
      if (w.list) {
        bool found = false;
        for (const auto& e : *w.list) found = found || e == value;
        if (!found && (field != kFieldEmail || isNew)) std::abort();
      }
      if (field == kFieldEmail || !w.list) continue;
      // Every address but the one the field read stays where it was.
      const std::vector<std::string> before = oldList.value_or(std::vector<std::string>{});
      const std::vector<size_t> others = otherAddresses(before, primary);
      const size_t k = field == kFieldEmail2 ? 0 : 1;
      if (w.list->size() < before.size()) std::abort();
      for (size_t i = 0; i < before.size(); ++i) {
        if ((k >= others.size() || i != others[k]) && (*w.list)[i] != before[i]) std::abort();
      }
      // The field reads back as written (unless the value is the primary address itself, which it then joins).
      if (value != primary && value.size() <= kMaxValue && value.find('\0') == std::string::npos) {
        std::vector<char*> pointers;
        for (const auto& e : *w.list) pointers.push_back(const_cast<char*>(e.c_str()));
        std::vector<wab::SPropValue> after(kPropertyTags.size());
        for (size_t i = 0; i < after.size(); ++i) {
          after[i].ulPropTag = wab::propTag(wab::PT_ERROR, wab::propId(kPropertyTags[i]));
        }
        after[kEmailIndex].ulPropTag = wab::PR_EMAIL_ADDRESS;
        after[kEmailIndex].Value.lpszA = const_cast<char*>(primary.c_str());
        after[kEmailListIndex].ulPropTag = wab::PR_CONTACT_EMAIL_ADDRESSES;
        after[kEmailListIndex].Value.MVszA = {static_cast<uint32_t>(pointers.size()), pointers.data()};
        const PropertyArray back{after.data(), static_cast<uint32_t>(after.size())};
        if (readField(back, field) != value) std::abort();
      }
    }
  }
  return 0;
}
