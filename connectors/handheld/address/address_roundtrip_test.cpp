// Recipients with awkward names and addresses of every type survive the two roads a mail field takes:
// the engine's text (mode 2) read back by the parser, and the handheld's text (mode 1, unquoted by the filter)
// quoted again by the conversion and read back by the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/handheld/address/address_convert.h"
#include "connectors/handheld/address/address_list.h"
#include "connectors/handheld/address/recip.h"
#include "platform/base/text.h"

namespace handheld::address::roundtrip_test {
namespace {

struct Recipient {
  std::string name;
  std::string type;
  std::string address;
  bool operator==(const Recipient&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Recipient& r) {
  return os << "{'" << r.name << "', '" << r.type << "', '" << r.address << "'}";
}

const std::vector<std::string> kNames = {
    "John Smith",   "Smith, John", R"(Jo "J" Smith)", "Jo (Sales)", "Doe, John (Sales)", "Jo {x}",
    "O'Brien; Pat", "a<b>c",       "Jo\x83\x22X",     "\x81\x40\x82\xA0",
};

struct Address {
  const char* type;
  const char* address;
  // Whether the handheld's line "address (name)" reads back as it was: only where the address's shape tells
  // its type (the line has no type prefix), and not for the hierarchical name, whose last value may hold
  // blanks and parentheses and so takes the name in parentheses after it into the address.
  bool handheldRoad;
};

const std::vector<Address> kAddresses = {
    {"SMTP", "jo@mailhost", true},
    {"SMTP", "jo.smith@mail.host", true},
    {"SMTP", "jo smith@host", true},
    {"EX", "/O=My Org/OU=Site/CN=jsmith", true},
    {"X400", "c=US;a= ;p=Org;s=Smith;", false},
    {"X400", "c=US;p=Org;s=Smith;", true},
    {"CCMAIL", "Jo at PO", false},
    {"MS", "Net/PO/Box", true},
    {"LNOTES", "CN=Jo/OU=S/O=Acme", false},
    {"LNOTES", "a|b@c@d", true},
    {"NGW", "dom.po.jo", true},
    {"FAX", "+1 555 0100", false},
    {"3COM", "jo", false},
    {"MSFAX", "jo,x", false},
};

std::vector<Recipient> read(const CRecipList& list) {
  std::vector<Recipient> out;
  uint32_t count = 0;
  EXPECT_EQ(list.GetCount(&count), S_OK);
  for (uint32_t i = 0; i < count; ++i) {
    CRecip* r = nullptr;
    EXPECT_EQ(list.GetItem(i, &r), S_OK);
    auto text = [&](uint32_t tag) { return std::string(r->Text(tag) ? r->Text(tag) : ""); };
    out.push_back({text(PR_DISPLAY_NAME_A), text(PR_ADDRTYPE_A), text(PR_EMAIL_ADDRESS_A)});
  }
  return out;
}

std::vector<Recipient> reparse(const std::string& text) {
  CRecipList list;
  std::vector<std::string> errors;
  EXPECT_EQ(ParseAddressList(text.c_str(), list.Items(), [&](std::string_view line) { errors.emplace_back(line); }),
            S_OK);
  EXPECT_TRUE(errors.empty()) << errors.front();
  return read(list);
}

class RoundTrip : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::text::testing::setCodePage(GetParam())); }
};

TEST_P(RoundTrip, EngineTextReadsBackTheSameRecipients) {
  for (const std::string& name : kNames) {
    for (const Address& a : kAddresses) {
      SCOPED_TRACE(name + " / " + a.type + ":" + a.address);
      CRecipList list;
      const std::vector<Recipient> want = {{name, a.type, a.address}, {"Ann", "SMTP", "ann@x"}};
      for (const Recipient& r : want) {
        auto recip = std::make_unique<CRecip>();
        SPropValue v[3]{};
        v[0].ulPropTag = PR_DISPLAY_NAME_A;
        v[0].Value.lpszA = const_cast<char*>(r.name.c_str());
        v[1].ulPropTag = PR_ADDRTYPE_A;
        v[1].Value.lpszA = const_cast<char*>(r.type.c_str());
        v[2].ulPropTag = PR_EMAIL_ADDRESS_A;
        v[2].Value.lpszA = const_cast<char*>(r.address.c_str());
        ASSERT_EQ(recip->SetProps(3, v, nullptr), S_OK);
        list.Items().push_back(std::move(recip));
      }
      std::string engineText;
      ASSERT_EQ(list.Format(engineText, nullptr, 4000, 2, kFormatDropEchoName), S_OK);
      EXPECT_EQ(reparse(engineText), want) << engineText;

      // The handheld's text: line mode, quoting taken away; the conversion quotes it again.
      std::string lines;
      ASSERT_EQ(list.Format(lines, nullptr, 4000, 1, kFormatDropEchoName), S_OK);
      std::string handheld(lines.size() + 1, '\0');
      uint32_t size = static_cast<uint32_t>(handheld.size());
      ASSERT_EQ(FilterAddressTextA(nullptr, lines.c_str(), &size, handheld.data(), false), S_OK);
      handheld.resize(size);
      const char* separators[] = {",", ";", "\n", nullptr};
      ASSERT_EQ(ConvertAddressText(separators, handheld, false), S_OK);
      if (!a.handheldRoad) continue;
      EXPECT_EQ(reparse(handheld), want) << lines << " -> " << handheld;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CodePages, RoundTrip, ::testing::Values(1252u, 932u),
                         [](const auto& info) { return "cp" + std::to_string(info.param); });

}  // namespace
}  // namespace handheld::address::roundtrip_test
