// File: connectors/handheld/address_codec_test.cpp
// Golden table of the address book: bytes typed from the layout <-> field texts, both ways; phone positions;
// the company offset; names with the Japanese ':' rule; the "Alternate" label; every record cut short.
#include "connectors/handheld/codec_test_fixture.h"

namespace handheld::testing {
namespace {

Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

class Address : public CodecTest {
 protected:
  void SetUp() override {
    CodecTest::SetUp();
    bind(codec_);
  }
  AddressCodec codec_{shared_};
};

const Bytes kNamesAndCompany = cat({u32(0x00043210),  // phone labels: Work, Home, Fax, Other, E-mail
                                    u32(0x0000000D),  // flags: last name, company, phone 1
                                    {4},              // company offset: 1 + 3 bytes of "Li\0"
                                    z("Li"), z("Acme"), z("555-1000")});

TEST_F(Address, GoldenTable) {
  roundTrip(codec_, {
      {"last name, company at offset 4, a work number", kNamesAndCompany, 0, 0,
       {{1, "Li"}, {2, ""}, {4, "Acme"}, {5, "555-1000"}, {6, ""}, {33, "0"}, {34, "1"}, {35, "2"}, {36, "3"},
        {37, "4"}},
       {}},
      {"a labelled alternate work number, address, note, private, category 2",
       cat({u32(0x00043210),
            u32(0x00040309),  // flags: last name, phone 1, address, city, note
            {0},              // no company
            z("Doe"), z("555-1000\r\nAlternate Work: 555-2000"), z("1 Main St"), z("Springfield"),
            z("Met at the fair")}),
       0x10, 2,
       {{1, "Doe"}, {5, "555-1000"}, {6, "555-2000"}, {21, "1 Main St"}, {22, "Springfield"},
        {30, "Met at the fair"}, {31, "Personal"}, {32, "1"}, {38, "2"}},
       {}},
      {"two raw numbers labelled Work stay in the Work text on their own lines",
       cat({u32(0x00043700),  // phone labels: Work, Work, Mobile, Other, E-mail
            u32(0x0000003A),  // flags: first name, phones 1 to 3
            {0}, z("Ann"), z("555-1000"), z("555-2000"), z("555-3000")}),
       0, 0, {{2, "Ann"}, {5, "555-1000\r\n555-2000"}, {6, ""}, {16, "555-3000"}, {34, "0"}, {35, "7"}},
       cat({u32(0x00043710),  // the freed second position gets its default label
            u32(0x0000002A),  // flags: first name, phones 1 and 3
            {0}, z("Ann"), z("555-1000\r\n555-2000"), z("555-3000")})},
      {"a phone label above 7 has no slot",
       cat({u32(0x00043219), u32(0x00000009), {0}, z("X"), z("123")}), 0, 0, {{1, "X"}, {5, ""}, {33, "9"}},
       cat({u32(0x00043210), u32(0x00000001), {0}, z("X")})},
  });
}

TEST_F(Address, AFourthNumberOfOneLabelIsDropped) {
  Texts got = unpackAll(codec_, cat({u32(0x00040000), u32(0x00000079), {0}, z("Bo"), z("1"), z("2"), z("3"), z("4")}));
  EXPECT_EQ(got[5], "1\r\n2\r\n3");
}

TEST_F(Address, SixSlotsWriteOnlyFiveInTheirOrder) {
  Bytes packed = packAll(codec_, {{5, "w"}, {8, "h"}, {10, "f"}, {13, "e"}, {16, "m"}, {18, "main"}});
  EXPECT_EQ(str(packed), str(cat({u32(0x00047210),  // positions: Work, Home, Fax, Mobile, E-mail
                                  u32(0x000000F8),  // flags: phones 1 to 5
                                  {0}, z("w"), z("h"), z("f"), z("m"), z("e")})));
}

TEST_F(Address, JapaneseNamesKeepTheirColonByte) {
  codec_.setJapanese(true);
  const Bytes record = cat({u32(0x00043210), u32(0x00000001), {0}, z("Sato\x01Taro")});
  Texts got = unpackAll(codec_, record);
  EXPECT_EQ(got[1], "Sato:Taro");
  EXPECT_EQ(str(packAll(codec_, got)), str(record));
}

TEST_F(Address, CompanyOffsetStaysWithinOneByte) {
  expectedPack_ = kCodeCut;  // the names that gave way are reported as cut
  Bytes packed = packAll(codec_, {{1, std::string(200, 'l')}, {2, std::string(200, 'f')}, {4, "Acme"}});
  ASSERT_GT(packed.size(), 9u);
  uint8_t offset = packed[8];
  EXPECT_GT(offset, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packed.data()) + 9 + offset - 1), "Acme");
  expectedPack_ = 0;
  packAll(codec_, {{1, std::string(126, 'l')}, {2, std::string(126, 'f')}, {4, "Acme"}});  // offset 255: whole
}

// The extra numbers of a slot are written and read under one name, the engine's, whatever the labels.
TEST_F(Address, ExtraNumbersUnderEngineNamesComeBackToTheirFields) {
  AddressCodec codec(shared_);
  bind(codec, {{"Alternate Work", "Work 2"}, {"Assistant", "Work 3"}, {"Alternate Home", "Home 2"},
               {"Home Fax", "Fax 2"}, {"Alternate Fax", "Fax 3"}, {"E-mail 2", "Mail 2"}, {"E-mail 3", "Mail 3"},
               {"Car", "Mobile 2"}});
  const Texts set = {{1, "Doe"},       {5, "555-1000"},  {6, "555-2000"},  {7, "555-3000"},  {8, "555-4000"},
                     {9, "555-5000"},  {10, "555-6000"}, {11, "555-7000"}, {12, "555-8000"}, {13, "a@x.example"},
                     {14, "b@x.example"}, {15, "c@x.example"}, {16, "555-9000"}, {17, "555-9900"}};
  const Bytes packed = packAll(codec, set);
  EXPECT_NE(str(packed).find("555-1000\r\nWork 2: 555-2000\r\nWork 3: 555-3000"), std::string::npos);
  Texts got = unpackAll(codec, packed);
  for (const auto& [n, text] : set) EXPECT_EQ(got[n], text) << codec.fieldName(n);
}

TEST_F(Address, AlternateBindsAlternateWork) {
  connectors::table::FieldList list;
  for (const char* label : {"Work", "Alternate", "Nickname"}) {
    connectors::table::Field f;
    f.index = static_cast<int32_t>(list.fields.size()) + 1;
    f.label = f.name = label;
    list.fields.push_back(f);
  }
  list.fields[2].attributes = 0x1000000;  // an unknown label the engine lets pass
  auto fields = cvengine::makeFieldList(list);
  AddressCodec codec(shared_);
  ASSERT_EQ(codec.bindFields(fields.get()), S_OK);
  platform::com::ComPtr<IField> alternate;
  ASSERT_EQ(fields->GetField(1, alternate.put()), S_OK);
  int32_t ref = 0;
  alternate->GetRefCon(&ref);
  EXPECT_EQ(ref, 6);

  // An unknown label without the attribute stops the binding with 4084, reported once.
  list.fields[2].attributes = 0;
  hub_->log().clear();
  EXPECT_TRUE(FAILED(codec.bindFields(cvengine::makeFieldList(list).get())));
  ASSERT_EQ(hub_->log().size(), 1u);
  EXPECT_EQ(hub_->log()[0].messageId, kCodeNoSuchField);
  EXPECT_EQ(hub_->log()[0].text, "Nickname");
}

TEST_F(Address, EveryRecordCutShortFailsCleanly) {
  cutEverywhere(codec_, kNamesAndCompany);
  cutEverywhere(codec_, cat({u32(0x00043210), u32(0x0007FFFF), {0}, z("a"), z("b"), z("c")}));
}

}  // namespace
}  // namespace handheld::testing
