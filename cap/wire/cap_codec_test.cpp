// The CAP codec on memory buffers: golden messages typed from the message tables, written and read back; the
// operation table row by row; truncated and overlong messages read under the sanitizers; start and stop.
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cap/wire/cap.h"
#include "cap/wire/cap_test_support.h"

namespace {

using cap::testing::Golden;
using cap::testing::goldenMessages;
using cap::testing::hex;

// ---- Per-code access to the typed writers and readers --------------------------------------------------------

using WriteFn = std::function<int32_t(CAPConnection*, uint8_t*, const void*, uint8_t**)>;
using ReadFn = std::function<int32_t(CAPConnection*, const uint8_t*, void*, const uint8_t**)>;
// Pairs a type-erased writer and reader for one operation code, so the tests can pick the right
// typed call by code alone and pass records as void pointers.
struct Codec {
  // Called with a connection, the output position, the record and an out-pointer; on success the
  // out-pointer is left just after the bytes written.
  WriteFn write;
  // Called with a connection, the message start, the record block to fill and a cursor
  // out-pointer, which the reader leaves after the bytes it consumed.
  ReadFn read;
};

// Expands to one map entry {code, Codec}. Each lambda casts the void record to `type` and calls
// CAP_<writer> or CAP_Parse<reader>. The names differ only for DuplicateElimination, whose writer
// is the header-only CAP_DuplicateEliminationHdr.
#define CODEC2(code, writer, reader, type)                                                                   \
  {code, Codec{[](CAPConnection* c, uint8_t* p, const void* r, uint8_t** o) {                                \
                 return CAP_##writer(c, p, static_cast<const type*>(r), o);                                   \
               },                                                                                             \
               [](CAPConnection* c, const uint8_t* p, void* r, const uint8_t** cur) {                         \
                 return CAP_Parse##reader(c, p, static_cast<type*>(r), cur);                                  \
               }}}
// The common case, where the writer and the reader share one name.
#define CODEC(code, name, type) CODEC2(code, name, name, type)

// A function-local static built on first use. Lookups go through .at(), which throws
// std::out_of_range for an unlisted code, so every code a test dispatches on must have a row here.
// The table holds 26 rows, the count the golden test expects at its end.
const std::map<int32_t, Codec>& codecs() {
  // Some record types serve two codes: CAPAddData for Add and Modify, CAPServerStateData for
  // GetServerState and ResetServerState, and CAPClientInstanceData for Assign and Recover. Codes
  // with no record use void.
  static const std::map<int32_t, Codec> table = {
      CODEC(CAP_OP_ADD, Add, CAPAddData),
      CODEC(CAP_OP_MODIFY, Modify, CAPAddData),
      CODEC(CAP_OP_DELETE, Delete, CAPDeleteData),
      CODEC(CAP_OP_DELETE_ALL, DeleteAll, void),
      CODEC(CAP_OP_CANCEL, Cancel, void),
      CODEC(CAP_OP_ADVERTISE_PROPERTIES, AdvertiseProperties, CAPAdvertiseData),
      CODEC(CAP_OP_GET_SERVER_DELTAS, GetServerDeltas, CAPGetServerDeltasData),
      CODEC(CAP_OP_OFFER_CLIENT_DELTAS, OfferClientDeltas, CAPOfferClientDeltasData),
      CODEC(CAP_OP_GET_SERVER_STATE, GetServerState, CAPServerStateData),
      CODEC(CAP_OP_RESET_SERVER_STATE, ResetServerState, CAPServerStateData),
      CODEC2(CAP_OP_DUPLICATE_ELIMINATION, DuplicateEliminationHdr, DuplicateElimination,
             CAPDuplicateEliminationData),
      CODEC(CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, AssignClientInstanceID, CAPClientInstanceData),
      CODEC(CAP_OP_REMOVE_CLIENT_INSTANCE_ID, RemoveClientInstanceID, CAPInstanceIdData),
      CODEC(CAP_OP_RECOVER_CLIENT_INSTANCE_ID, RecoverClientInstanceID, CAPClientInstanceData),
      CODEC(CAP_OP_ADD_STATUS, AddStatus, CAPAddStatusData),
      CODEC(CAP_OP_DELETE_STATUS, DeleteStatus, CAPDeleteStatusData),
      CODEC(CAP_OP_MODIFY_STATUS, ModifyStatus, CAPModifyStatusData),
      CODEC(CAP_OP_GET_SERVER_DELTAS_STATUS, GetServerDeltasStatus, CAPGetServerDeltasStatusData),
      CODEC(CAP_OP_OFFER_CLIENT_DELTAS_STATUS, OfferClientDeltasStatus, CAPOfferClientDeltasStatusData),
      CODEC(CAP_OP_GET_SERVER_STATE_STATUS, GetServerStateStatus, CAPServerStateStatusData),
      CODEC(CAP_OP_RESET_SERVER_STATE_STATUS, ResetServerStateStatus, CAPServerStateStatusData),
      CODEC(CAP_OP_DUPLICATE_ELIMINATION_STATUS, DuplicateEliminationStatus, CAPDuplicateEliminationStatusData),
      CODEC(CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS, AssignClientInstanceIDStatus, CAPInstanceIdStatusData),
      CODEC(CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS, RemoveClientInstanceIDStatus, CAPStatusData),
      CODEC(CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS, RecoverClientInstanceIDStatus, CAPInstanceIdStatusData),
      CODEC(CAP_OP_RETURN_STATUS, ReturnStatus, CAPReturnStatusData),
  };
  return table;
}

// ---- Fixture ----------------------------------------------------------------------------------------------------

class CapCodec : public ::testing::Test {
 protected:
  // Every fixture test starts the library first. An ASSERT inside SetUp stops the test before its
  // body runs if the start fails.
  void SetUp() override { ASSERT_EQ(CAP_Init(&cap::testing::kTestInit), kCapOk); }
  // Checks that the library stops cleanly. Then checks that the test-support block counter is back
  // to zero, so every block allocated through the test init data was released.
  void TearDown() override {
    EXPECT_EQ(CAP_Shutdown(), kCapOk);
    EXPECT_EQ(cap::testing::g_liveBlocks, 0) << "blocks left behind";
  }

  // CAPString8 / CAPString16 memory forms that live as long as the test.
  const uint8_t* s8(std::string_view text) {
    // Builds the one-byte-length form. For example, "S1" becomes {2, 'S', '1'}. The deque keeps
    // earlier elements in place when a new one is added, so every returned pointer stays valid
    // until the fixture is destroyed.
    auto& v = strings_.emplace_back();
    v.push_back(static_cast<uint8_t>(text.size()));
    v.insert(v.end(), text.begin(), text.end());
    return v.data();
  }
  // Builds the two-byte-length form. The length is copied in host byte order, and no terminator
  // follows. For example, "pw" becomes four bytes: the length 2, then 'p', 'w'.
  const uint8_t* s16(std::string_view text) {
    auto& v = strings_.emplace_back(2 + text.size());
    uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(v.data(), &n, 2);
    std::memcpy(v.data() + 2, text.data(), text.size());
    return v.data();
  }

  // Writes `record` into a buffer of exactly CAP_EncodedSize bytes, so any overrun is a sanitizer report.
  std::vector<uint8_t> write(int32_t code, const void* record) {
    // A size of zero is how CAP_EncodedSize marks a record it refuses, as the refusal test checks,
    // so zero fails here.
    uint32_t size = CAP_EncodedSize(code, record);
    EXPECT_GT(size, 0u);
    std::vector<uint8_t> out(size);
    uint8_t* end = nullptr;
    // The writer runs with no connection. `end` must land exactly on the buffer's end, which
    // proves the reported size and the written bytes agree.
    EXPECT_EQ(codecs().at(code).write(nullptr, out.data(), record, &end), kCapOk);
    EXPECT_EQ(end, out.data() + size);
    return out;
  }

  // Decodes `bytes` with the bounded reader into a block of exactly the peeked decoded size.
  struct Decoded {
    // Owns the record block. An empty pointer means decoding failed, and callers test for this
    // with ASSERT_TRUE(d.block).
    std::unique_ptr<uint8_t[]> block;
    const void* record() const { return block.get(); }
  };
  // Peeks first to learn the code, the decoded block size and the total message size. It then
  // allocates exactly that block and runs the bounded parse. It returns an empty Decoded as soon
  // as either step fails.
  Decoded decode(const std::vector<uint8_t>& bytes, int32_t expectCode) {
    int32_t code = -1;
    uint32_t decoded = 0;
    uint32_t total = 0;
    const uint8_t* end = bytes.data() + bytes.size();
    // Null is passed for the status and answered outputs, which this peek does not need to fill.
    int32_t rc = CAP_PeekBounded(bytes.data(), end, &code, nullptr, nullptr, &decoded, &total);
    EXPECT_EQ(rc, kCapOk);
    EXPECT_EQ(code, expectCode);
    // Each input holds exactly one message, so the peeked total (header plus length) must cover
    // the whole vector.
    EXPECT_EQ(total, bytes.size());
    if (rc != kCapOk) return Decoded{};
    // An exact-size allocation: if the reader writes past the peeked size, the sanitizers report
    // it.
    Decoded d{std::unique_ptr<uint8_t[]>(new uint8_t[decoded])};
    const uint8_t* cursor = nullptr;
    rc = CAP_ParseBounded(expectCode, bytes.data(), end, d.block.get(), decoded, &cursor);
    EXPECT_EQ(rc, kCapOk);
    EXPECT_EQ(cursor, end) << "the cursor ends after the whole message";
    if (rc != kCapOk) return Decoded{};
    return d;
  }

  // Backing store for every s8/s16 string made during one test, released with the fixture.
  std::deque<std::vector<uint8_t>> strings_;
};

// Turns a one-byte-length string back into text. A null pointer becomes "<null>", so a missing
// field fails with a readable message instead of a crash.
std::string str8(const uint8_t* s) { return s == nullptr ? "<null>" : std::string(s + 1, s + 1 + s[0]); }
// The same for the two-byte form, whose length is read in host byte order to match how s16 stores
// it.
std::string str16(const uint8_t* s) {
  if (s == nullptr) return "<null>";
  uint16_t n;
  std::memcpy(&n, s, 2);
  return std::string(s + 2, s + 2 + n);
}

// ---- Golden messages: hand-made record -> writer == typed bytes; typed bytes -> reader -> fields ---------------

struct GoldenCase {
  // Builds a record and encodes it through the fixture helpers. Its result is compared with the
  // typed golden bytes.
  std::function<std::vector<uint8_t>(CapCodec&)> write;  // null: the message has no record to build
  // Receives a decoded record block, casts it to its type and checks the fields that case is
  // about.
  std::function<void(const void*)> check;
};

// Derives from the fixture to hold the case table. The using-declarations make the protected
// helpers public.
class CapGolden : public CapCodec {
 public:
  std::map<std::string, GoldenCase> cases();
  using CapCodec::s16;
  using CapCodec::s8;
  using CapCodec::write;
};

// Builds a fresh map on every call. Each lambda captures `this`, so the strings it creates live in
// this fixture until teardown. Every key must equal the name of a golden from goldenMessages(), or
// the golden test stops on a missing record.
std::map<std::string, GoldenCase> CapGolden::cases() {
  std::map<std::string, GoldenCase> c;
  c["Add"] = {[this](CapCodec&) {
                // Fields in order: changeNumber 100, itemId "S1", data, dataLength. The data
                // points at the literal "AB" with length 2, so its terminating zero is not part of
                // the message.
                CAPAddData r{100, s8("S1"), reinterpret_cast<const uint8_t*>("AB"), 2};
                return write(CAP_OP_ADD, &r);
              },
              [](const void* p) {
                auto& r = *static_cast<const CAPAddData*>(p);
                EXPECT_EQ(r.changeNumber, 100);
                EXPECT_EQ(str8(r.itemId), "S1");
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data), r.dataLength), "AB");
              }};
  c["Modify"] = {[this](CapCodec&) {
                   // A change number of -1 checks that a negative value survives both the writer
                   // and the reader.
                   CAPAddData r{-1, s8("X"), reinterpret_cast<const uint8_t*>("Z"), 1};
                   return write(CAP_OP_MODIFY, &r);
                 },
                 [](const void* p) { EXPECT_EQ(static_cast<const CAPAddData*>(p)->changeNumber, -1); }};
  // The 5 is written, but the check reads back only the item id.
  c["Delete"] = {[this](CapCodec&) {
                   CAPDeleteData r{5, s8("S3")};
                   return write(CAP_OP_DELETE, &r);
                 },
                 [](const void* p) { EXPECT_EQ(str8(static_cast<const CAPDeleteData*>(p)->itemId), "S3"); }};
  // Neither message carries a record: the writer gets nullptr and the check has nothing to look
  // at.
  c["DeleteAll"] = {[this](CapCodec&) { return write(CAP_OP_DELETE_ALL, nullptr); }, [](const void*) {}};
  c["Cancel"] = {[this](CapCodec&) { return write(CAP_OP_CANCEL, nullptr); }, [](const void*) {}};
  c["AdvertiseProperties"] = {
      [this](CapCodec&) {
        // The entry uses the in-memory form the reader produces: kind 5, a spare byte, a
        // host-order length, the bytes "xyz" and a trailing spare. The memcpy stores the length 3
        // in host order, so the form matches the reader's whatever the platform's byte order.
        static const uint8_t pair[2] = {1, 2};
        static uint8_t entry[8] = {5, 0, 0, 0, 'x', 'y', 'z', 0};  // kind, spare, length (host), bytes, spare
        uint16_t n = 3;
        std::memcpy(entry + 2, &n, 2);
        // Fields in order: the two-byte pair, a zero-terminated text (checked with EXPECT_STREQ),
        // one entry, and the entry array.
        CAPAdvertiseData r{pair, "hi", 1, entry};
        return write(CAP_OP_ADVERTISE_PROPERTIES, &r);
      },
      [](const void* p) {
        auto& r = *static_cast<const CAPAdvertiseData*>(p);
        ASSERT_NE(r.pair, nullptr);
        EXPECT_EQ(r.pair[0], 1);
        EXPECT_EQ(r.pair[1], 2);
        EXPECT_STREQ(r.text, "hi");
        // ASSERT so the test never indexes entries when the count is wrong.
        ASSERT_EQ(r.entryCount, 1);
        EXPECT_EQ(r.entries[0], 5);
        // An entry's data starts at offset 4, after the kind, the spare byte and the two-byte
        // length.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.entries + 4), 3), "xyz");
      }};
  c["GetServerDeltas"] = {[this](CapCodec&) {
                            // The class code is a one-byte string holding the value 3, not the
                            // character '3'.
                            CAPGetServerDeltasData r{s8("Nimbo Desktop Client"), s8("\x03"), 0};
                            return write(CAP_OP_GET_SERVER_DELTAS, &r);
                          },
                          [](const void* p) {
                            auto& r = *static_cast<const CAPGetServerDeltasData*>(p);
                            EXPECT_EQ(str8(r.clientName), "Nimbo Desktop Client");
                            EXPECT_EQ(str8(r.classCode), "\x03");
                          }};
  c["OfferClientDeltasLeaveOut"] = {[this](CapCodec&) {
                                      // Written with number 77 and leaveOut 1, yet the reader
                                      // returns number 0. The golden test also rewrites that
                                      // decoded record and expects the same bytes. So with
                                      // leaveOut set, the number is not carried on the wire at
                                      // all.
                                      CAPOfferClientDeltasData r{s8("Nimbo Desktop Client"), s8("\x01"), 77, 1};
                                      return write(CAP_OP_OFFER_CLIENT_DELTAS, &r);
                                    },
                                    [](const void* p) {
                                      auto& r = *static_cast<const CAPOfferClientDeltasData*>(p);
                                      EXPECT_EQ(r.leaveOut, 1);
                                      EXPECT_EQ(r.number, 0);
                                    }};
  c["OfferClientDeltasNumber"] = {[this](CapCodec&) {
                                    // 256 does not fit in one byte, so this case fails if the
                                    // number loses its upper bytes in either direction.
                                    CAPOfferClientDeltasData r{s8("CN"), s8("\x04"), 256, 0};
                                    return write(CAP_OP_OFFER_CLIENT_DELTAS, &r);
                                  },
                                  [](const void* p) {
                                    auto& r = *static_cast<const CAPOfferClientDeltasData*>(p);
                                    EXPECT_EQ(r.leaveOut, 0);
                                    EXPECT_EQ(r.number, 256);
                                  }};
  c["GetServerState"] = {[this](CapCodec&) {
                           // Fields in order: client name, then class code.
                           CAPServerStateData r{s8("C"), s8("\x02")};
                           return write(CAP_OP_GET_SERVER_STATE, &r);
                         },
                         [](const void* p) { EXPECT_EQ(str8(static_cast<const CAPServerStateData*>(p)->clientName), "C"); }};
  c["ResetServerState"] = {[this](CapCodec&) {
                             CAPServerStateData r{s8("C"), s8("\x02")};
                             return write(CAP_OP_RESET_SERVER_STATE, &r);
                           },
                           [](const void*) {}};
  c["DuplicateElimination"] = {
      [this](CapCodec&) {
        // Announces 2 tuples totalling 8 bytes and passes no tuple pointer. The header writer
        // writes only the header, and the tuples follow through CAP_DEHashTuple.
        CAPDuplicateEliminationData r{s8("C"), s8("\x03"), 2, 8, nullptr};
        // The encoded size covers the header and the tuples it announces.
        std::vector<uint8_t> out(CAP_EncodedSize(CAP_OP_DUPLICATE_ELIMINATION, &r));
        uint8_t* at = nullptr;
        EXPECT_EQ(CAP_DuplicateEliminationHdr(nullptr, out.data(), &r, &at), kCapOk);
        // The tuples follow as separate writes, exactly as announced.
        uint8_t t1[5] = {0x34, 0x12, 2, 'a', 'b'};
        uint8_t t2[3] = {7, 0, 0};
        uint16_t h1 = 0x1234, h2 = 7;
        std::memcpy(t1, &h1, 2);
        std::memcpy(t2, &h2, 2);
        // Each call writes one tuple at `at` and moves `at` past it, so the two tuples land back
        // to back.
        for (const uint8_t* t : {static_cast<const uint8_t*>(t1), static_cast<const uint8_t*>(t2)}) {
          EXPECT_EQ(CAP_DEHashTuple(nullptr, at, reinterpret_cast<const CAPHashTuple*>(t), &at), kCapOk);
        }
        // The header plus the 8 announced tuple bytes must fill exactly the size CAP_EncodedSize
        // gave.
        EXPECT_EQ(at, out.data() + out.size());
        return out;
      },
      [](const void* p) {
        auto& r = *static_cast<const CAPDuplicateEliminationData*>(p);
        ASSERT_EQ(r.tupleCount, 2u);
        EXPECT_EQ(r.tupleBytes, 8) << "the reader fills the tuple bytes, so the record can be written again";
        EXPECT_EQ(r.tuples->hash, 0x1234);
        EXPECT_EQ(str8(r.tuples->text), "ab");
        // The reader stores tuples back to back in the same form, so the second one starts 5 bytes
        // after the first.
        auto* second = reinterpret_cast<const CAPHashTuple*>(reinterpret_cast<const uint8_t*>(r.tuples) + 5);
        EXPECT_EQ(second->hash, 7);
        // An empty text is a single zero length byte.
        EXPECT_EQ(second->text[0], 0);
      }};
  c["AssignClientInstanceID"] = {[this](CapCodec&) {
                                   // Fields in order: user name (one-byte form), password
                                   // (two-byte form), optional extra (two-byte form or null), then
                                   // major, minor and revision.
                                   CAPClientInstanceData r{s8("bob"), s16("pw"), nullptr, 1, 2, 3};
                                   return write(CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, &r);
                                 },
                                 [](const void* p) {
                                   auto& r = *static_cast<const CAPClientInstanceData*>(p);
                                   EXPECT_EQ(str8(r.userName), "bob");
                                   EXPECT_EQ(str16(r.password), "pw");
                                   EXPECT_EQ(r.extra, nullptr);
                                   EXPECT_EQ(r.major, 1);
                                   EXPECT_EQ(r.minor, 2);
                                   EXPECT_EQ(r.revision, 3);
                                 }};
  c["AssignClientInstanceIDExtra"] = {[this](CapCodec&) {
                                        // An empty extra differs from no extra: the reader must
                                        // return a non-null zero-length string, since str16 of
                                        // null would give "<null>".
                                        CAPClientInstanceData r{s8("bob"), s16("pw"), s16(""), 5, 0, 9};
                                        return write(CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, &r);
                                      },
                                      [](const void* p) {
                                        auto& r = *static_cast<const CAPClientInstanceData*>(p);
                                        EXPECT_EQ(str16(r.extra), "");
                                      }};
  c["RecoverClientInstanceID"] = {[this](CapCodec&) {
                                    // Recover shares the Assign record type and is checked here
                                    // for a non-empty extra.
                                    CAPClientInstanceData r{s8("u"), s16("pw"), s16("xy"), 1, 0, 0};
                                    return write(CAP_OP_RECOVER_CLIENT_INSTANCE_ID, &r);
                                  },
                                  [](const void* p) {
                                    EXPECT_EQ(str16(static_cast<const CAPClientInstanceData*>(p)->extra), "xy");
                                  }};
  c["RemoveClientInstanceID"] = {[this](CapCodec&) {
                                   CAPInstanceIdData r{s8("I9")};
                                   return write(CAP_OP_REMOVE_CLIENT_INSTANCE_ID, &r);
                                 },
                                 [](const void* p) {
                                   EXPECT_EQ(str8(static_cast<const CAPInstanceIdData*>(p)->instanceId), "I9");
                                 }};
  c["AddStatusWithSecondId"] = {[this](CapCodec&) {
                                  // Fields in order: status, changeNumber, itemId, secondId.
                                  CAPAddStatusData r{0, 110, s8("{G}"), s8("S3-0007")};
                                  return write(CAP_OP_ADD_STATUS, &r);
                                },
                                [](const void* p) {
                                  auto& r = *static_cast<const CAPAddStatusData*>(p);
                                  EXPECT_EQ(str8(r.itemId), "{G}");
                                  EXPECT_EQ(str8(r.secondId), "S3-0007");
                                  EXPECT_EQ(r.changeNumber, 110);
                                }};
  c["AddStatusWithoutSecondId"] = {[this](CapCodec&) {
                                     // With change number 0 this is accepted, and the reader
                                     // returns a null second id that rewrites to the same bytes.
                                     // The refusal test shows that a null or empty second id with
                                     // change number 7 is refused.
                                     CAPAddStatusData r{0, 0, s8("{G}"), s8("")};  // empty second id: not sent
                                     return write(CAP_OP_ADD_STATUS, &r);
                                   },
                                   [](const void* p) {
                                     auto& r = *static_cast<const CAPAddStatusData*>(p);
                                     EXPECT_EQ(r.secondId, nullptr);
                                     EXPECT_EQ(r.changeNumber, 0);
                                   }};
  c["DeleteStatus"] = {[this](CapCodec&) {
                         CAPDeleteStatusData r{0, s8("S1")};
                         return write(CAP_OP_DELETE_STATUS, &r);
                       },
                       [](const void*) {}};
  c["ModifyStatusWithNumber"] = {[this](CapCodec&) {
                                   // Fields in order: status, changeNumber, itemId. 120 and the
                                   // zero case below both round-trip.
                                   CAPModifyStatusData r{0, 120, s8("S1")};
                                   return write(CAP_OP_MODIFY_STATUS, &r);
                                 },
                                 [](const void* p) {
                                   EXPECT_EQ(static_cast<const CAPModifyStatusData*>(p)->changeNumber, 120);
                                 }};
  c["ModifyStatusNumberZero"] = {[this](CapCodec&) {
                                   CAPModifyStatusData r{0, 0, s8("S1")};
                                   return write(CAP_OP_MODIFY_STATUS, &r);
                                 },
                                 [](const void* p) {
                                   EXPECT_EQ(static_cast<const CAPModifyStatusData*>(p)->changeNumber, 0);
                                 }};
  c["GetServerDeltasStatus"] = {[this](CapCodec&) {
                                  // Fields in order: status, client name, class code, first,
                                  // second, flag. The two numbers must come back in their own
                                  // slots.
                                  CAPGetServerDeltasStatusData r{0, s8("C"), s8("\x03"), 100, 110, 0};
                                  return write(CAP_OP_GET_SERVER_DELTAS_STATUS, &r);
                                },
                                [](const void* p) {
                                  auto& r = *static_cast<const CAPGetServerDeltasStatusData*>(p);
                                  EXPECT_EQ(r.first, 100u);
                                  EXPECT_EQ(r.second, 110u);
                                  EXPECT_EQ(r.flag, 0);
                                }};
  c["GetServerDeltasStatusFlag"] = {[this](CapCodec&) {
                                      // A nonzero status and flag 1, so the reader must carry both
                                      // rather than default them.
                                      CAPGetServerDeltasStatusData r{5, s8("C"), s8("\x03"), 1, 2, 1};
                                      return write(CAP_OP_GET_SERVER_DELTAS_STATUS, &r);
                                    },
                                    [](const void* p) {
                                      auto& r = *static_cast<const CAPGetServerDeltasStatusData*>(p);
                                      EXPECT_EQ(r.status, 5);
                                      EXPECT_EQ(r.flag, 1);
                                    }};
  c["OfferClientDeltasStatus"] = {[this](CapCodec&) {
                                    CAPOfferClientDeltasStatusData r{0, s8("C"), s8("\x03"), 5, 0};
                                    return write(CAP_OP_OFFER_CLIENT_DELTAS_STATUS, &r);
                                  },
                                  [](const void* p) {
                                    EXPECT_EQ(static_cast<const CAPOfferClientDeltasStatusData*>(p)->number, 5u);
                                  }};
  c["OfferClientDeltasStatusFlag"] = {[this](CapCodec&) {
                                        // Flag 2, so the flag is not treated as a true/false
                                        // value.
                                        CAPOfferClientDeltasStatusData r{0, s8("C"), s8("\x03"), 5, 2};
                                        return write(CAP_OP_OFFER_CLIENT_DELTAS_STATUS, &r);
                                      },
                                      [](const void* p) {
                                        EXPECT_EQ(static_cast<const CAPOfferClientDeltasStatusData*>(p)->flag, 2);
                                      }};
  c["GetServerStateStatus"] = {[this](CapCodec&) {
                                 // Four distinct byte values, so a swapped byte order or a
                                 // narrower field changes the read value.
                                 CAPServerStateStatusData r{0, s8("C"), s8("\x03"), 0x12345678};
                                 return write(CAP_OP_GET_SERVER_STATE_STATUS, &r);
                               },
                               [](const void* p) {
                                 EXPECT_EQ(static_cast<const CAPServerStateStatusData*>(p)->number, 0x12345678u);
                               }};
  c["ResetServerStateStatus"] = {[this](CapCodec&) {
                                   CAPServerStateStatusData r{1, s8("C"), s8("\x03"), 0};
                                   return write(CAP_OP_RESET_SERVER_STATE_STATUS, &r);
                                 },
                                 [](const void* p) {
                                   EXPECT_EQ(static_cast<const CAPServerStateStatusData*>(p)->status, 1);
                                 }};
  c["DuplicateEliminationStatus"] = {
      [this](CapCodec&) {
        // The list holds one-byte-length strings back to back: "x" then "yz". The record gives
        // count 2 and flag 1.
        static const uint8_t list[] = {1, 'x', 2, 'y', 'z'};
        CAPDuplicateEliminationStatusData r{0, s8("C"), s8("\x03"), list, 2, 1};
        return write(CAP_OP_DUPLICATE_ELIMINATION_STATUS, &r);
      },
      [](const void* p) {
        auto& r = *static_cast<const CAPDuplicateEliminationStatusData*>(p);
        ASSERT_EQ(r.count, 2u);
        EXPECT_EQ(r.flag, 1);
        EXPECT_EQ(str8(r.list), "x");
        // The second string starts 2 bytes in, after "x"'s length byte and its one character.
        EXPECT_EQ(str8(r.list + 2), "yz");
      }};
  c["DuplicateEliminationStatusNoList"] = {
      [this](CapCodec&) {
        // No list: a null pointer with count 0, which the reader must return as null again.
        CAPDuplicateEliminationStatusData r{0, s8("C"), s8("\x03"), nullptr, 0, 0};
        return write(CAP_OP_DUPLICATE_ELIMINATION_STATUS, &r);
      },
      [](const void* p) {
        auto& r = *static_cast<const CAPDuplicateEliminationStatusData*>(p);
        EXPECT_EQ(r.count, 0u);
        EXPECT_EQ(r.list, nullptr);
      }};
  c["AssignClientInstanceIDStatus"] = {[this](CapCodec&) {
                                         // A nonzero status alongside an instance id.
                                         CAPInstanceIdStatusData r{39, s8("ID1")};
                                         return write(CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS, &r);
                                       },
                                       [](const void* p) {
                                         auto& r = *static_cast<const CAPInstanceIdStatusData*>(p);
                                         EXPECT_EQ(r.status, 39);
                                         EXPECT_EQ(str8(r.instanceId), "ID1");
                                       }};
  c["RemoveClientInstanceIDStatus"] = {[this](CapCodec&) {
                                         // Holds only the status.
                                         CAPStatusData r{0};
                                         return write(CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS, &r);
                                       },
                                       [](const void*) {}};
  c["RecoverClientInstanceIDStatus"] = {[this](CapCodec&) {
                                          CAPInstanceIdStatusData r{0, s8("Q")};
                                          return write(CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS, &r);
                                        },
                                        [](const void*) {}};
  c["ReturnStatus"] = {[this](CapCodec&) {
                         // The record's byte array follows its fixed fields. So the record is
                         // built in 16 zeroed, 8-aligned bytes, and three bytes are placed at the
                         // offset of its `bytes` member.
                         alignas(8) uint8_t storage[16] = {};
                         auto* r = reinterpret_cast<CAPReturnStatusData*>(storage);
                         r->status = 1;
                         r->answeredOperation = 7;
                         r->byteCount = 3;
                         uint8_t* bytes = storage + offsetof(CAPReturnStatusData, bytes);
                         bytes[0] = 0xAA;
                         bytes[1] = 0xBB;
                         bytes[2] = 0xCC;
                         return write(CAP_OP_RETURN_STATUS, r);
                       },
                       [](const void* p) {
                         auto& r = *static_cast<const CAPReturnStatusData*>(p);
                         EXPECT_EQ(r.status, 1);
                         EXPECT_EQ(r.answeredOperation, 7) << "the reader keeps the answered operation";
                         // ASSERT so the byte check never reads past a wrong count.
                         ASSERT_EQ(r.byteCount, 3u);
                         EXPECT_EQ(r.bytes[0], 0xAA);
                       }};
  return c;
}

// For each golden message, the test compares the writer's output with the typed bytes, decodes the
// bytes with the bounded reader and checks the fields. It then writes the decoded record again and
// repeats the decode with the unbounded reader.
TEST_F(CapGolden, EveryMessageKindIsWrittenAndReadAsItsTypedBytes) {
  auto table = cases();
  std::set<int32_t> kindsSeen;
  for (const Golden& g : goldenMessages()) {
    SCOPED_TRACE(g.name);
    // ASSERT stops at the first golden whose name has no case, before .at() could throw.
    ASSERT_TRUE(table.count(g.name)) << "no record for golden " << g.name;
    const GoldenCase& gc = table.at(g.name);
    // The codes collected here must reach 26 at the end, so the goldens cover every code in
    // codecs().
    kindsSeen.insert(g.code);

    EXPECT_EQ(gc.write(*this), g.bytes) << "writer output differs from the typed bytes";

    Decoded d = decode(g.bytes, g.code);
    ASSERT_TRUE(d.block) << "the typed bytes do not decode";
    gc.check(d.record());

    // A record the reader filled can be handed to the writer again.
    if (g.code != CAP_OP_DUPLICATE_ELIMINATION) {
      EXPECT_EQ(write(g.code, d.record()), g.bytes) << "rewriting the decoded record";
    } else {
      auto& r = *static_cast<const CAPDuplicateEliminationData*>(d.record());
      EXPECT_EQ(CAP_EncodedSize(g.code, &r), g.bytes.size());
    }

    // The unbounded reader agrees with the bounded one on a well-formed message.
    uint32_t decoded = 0;
    // The unbounded peek gets only the message start. Here it is used just for the decoded block
    // size.
    ASSERT_EQ(CAP_PeekNextOperationCode(nullptr, g.bytes.data(), nullptr, nullptr, nullptr, &decoded, nullptr),
              kCapOk);
    std::unique_ptr<uint8_t[]> block(new uint8_t[decoded]);
    const uint8_t* cursor = nullptr;
    // Dispatches by code to the unbounded typed reader, with no connection. The cursor must stop
    // exactly at the message's end.
    EXPECT_EQ(codecs().at(g.code).read(nullptr, g.bytes.data(), block.get(), &cursor), kCapOk);
    EXPECT_EQ(cursor, g.bytes.data() + g.bytes.size());
    gc.check(block.get());
  }
  // 26 is the number of rows in codecs().
  EXPECT_EQ(kindsSeen.size(), 26u) << "every message kind has a golden";
}

// ---- The operation table, row by row ------------------------------------------------------------------------

struct TableRow {
  // The row's name, used only for trace output.
  const char* name;
  // The first byte of the message. Status rows use 0.
  uint8_t op;
  // For status rows, the operation being answered, which follows the status byte.
  int answered;  // -1: a request
  // The sub-operation byte. It is the first payload byte of a request, or follows the status and
  // answered bytes of a status.
  int subOp;     // -1: none
  // The code the peek must report for this row.
  int32_t code;
  // The smallest length field the peek accepts for this row.
  uint32_t minimum;
  // The amount the peek adds to the length to give the decoded size. For example, Add at its
  // minimum length 7 gives a total of 12 and a decoded size of 52.
  uint32_t constant;
};

// Typed from the operation table.
constexpr TableRow kTable[] = {
    {"Add", 1, -1, -1, 20000, 7, 45},
    {"Delete", 2, -1, -1, 20001, 6, 37},
    {"DeleteAll", 3, -1, -1, 20002, 0, 25},
    {"Modify", 4, -1, -1, 20003, 7, 45},
    {"Cancel", 8, -1, -1, 20004, 0, 25},
    {"AdvertiseProperties", 10, -1, -1, 20005, 7, 45},
    {"GetServerDeltas", 48, -1, -1, 20006, 8, 41},
    {"OfferClientDeltas", 49, -1, -1, 20007, 4, 41},
    {"GetServerState", 50, -1, -1, 20008, 4, 37},
    {"ResetServerState", 53, -1, -1, 20009, 4, 37},
    {"DuplicateElimination", 51, -1, -1, 20010, 14, 45},
    {"AssignClientInstanceID", 52, -1, 0, 20011, 5, 45},
    {"RemoveClientInstanceID", 52, -1, 1, 20012, 3, 33},
    {"RecoverClientInstanceID", 52, -1, 2, 20013, 5, 45},
    {"AddStatus", 0, 1, -1, 10001, 4, 45},
    {"DeleteStatus", 0, 2, -1, 10002, 4, 37},
    {"ModifyStatus", 0, 4, -1, 10003, 4, 41},
    {"GetServerDeltasStatus", 0, 48, -1, 10004, 11, 49},
    {"OfferClientDeltasStatus", 0, 49, -1, 10005, 10, 45},
    {"GetServerStateStatus", 0, 50, -1, 10006, 10, 45},
    {"ResetServerStateStatus", 0, 53, -1, 10007, 10, 45},
    {"DuplicateEliminationStatus", 0, 51, -1, 10008, 6, 49},
    {"AssignClientInstanceIDStatus", 0, 52, 0, 10009, 5, 37},
    {"RemoveClientInstanceIDStatus", 0, 52, 1, 10010, 3, 29},
    {"RecoverClientInstanceIDStatus", 0, 52, 2, 10011, 5, 37},
    {"ReturnStatus", 0, 7, -1, 10000, 2, 41},
};

// A message of the row with the given length field and zero payload apart from the status head and sub-op.
std::vector<uint8_t> rowMessage(const TableRow& r, uint32_t length) {
  // Five header bytes: the operation byte, then the length most significant byte first. For
  // example, length 7 gives 01 00 00 00 07 for Add.
  std::vector<uint8_t> m = {r.op, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  // The payload is exactly `length` zero bytes, so the message is always consistent with its own
  // length field.
  std::vector<uint8_t> payload(length, 0);
  size_t at = 0;
  // Each write is guarded by at < length, so a short length simply drops the bytes that no longer
  // fit, giving the cut-off messages the test needs.
  if (r.answered >= 0) {
    if (at < length) payload[at] = 0;  // status
    ++at;
    if (at < length) payload[at] = static_cast<uint8_t>(r.answered);
    ++at;
  }
  // The sub-operation sits at index 0 for requests and at index 2 for statuses. For example,
  // RemoveClientInstanceIDStatus at length 3 gives 00 34 01.
  if (r.subOp >= 0 && at < length) payload[at] = static_cast<uint8_t>(r.subOp);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// Each row is peeked one byte below its minimum, where it must fail, and at its minimum, where it
// must report the row's code, sizes and head fields.
TEST_F(CapCodec, EveryTableRowChecksItsMinimumAndReportsItsSizes) {
  for (const TableRow& r : kTable) {
    SCOPED_TRACE(r.name);
    int32_t code = -1;
    uint32_t decoded = 0;
    uint32_t total = 0;
    // Rows with minimum 0 have no shorter form to test.
    if (r.minimum > 0) {
      // The status head and sub-operation bytes must be present for the row to be found at all.
      uint32_t shortLength = r.minimum - 1;
      std::vector<uint8_t> m = rowMessage(r, shortLength);
      EXPECT_EQ(CAP_PeekBounded(m.data(), m.data() + m.size(), &code, nullptr, nullptr, &decoded, &total),
                kCapTooShort);
      // A failed peek leaves the caller's code variable untouched.
      EXPECT_EQ(code, -1);
    }
    // Minimum-length messages are zero apart from the head bytes written by rowMessage.
    std::vector<uint8_t> m = rowMessage(r, r.minimum);
    int32_t status = -1;
    int32_t answered = -1;
    ASSERT_EQ(CAP_PeekBounded(m.data(), m.data() + m.size(), &code, &status, &answered, &decoded, &total), kCapOk);
    EXPECT_EQ(code, r.code);
    // 5 header bytes plus the length, for example 7 + 5 = 12 for Add.
    EXPECT_EQ(total, r.minimum + 5);
    // For example, GetServerDeltasStatus gives 11 + 49 = 60.
    EXPECT_EQ(decoded, r.minimum + r.constant);
    if (r.answered >= 0) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(answered, r.answered);
    } else {
      EXPECT_EQ(status, -1) << "left untouched for requests";
      EXPECT_EQ(answered, -1);
    }
    // The unbounded peek agrees and never moves anything.
    int32_t code2 = -1;
    // Only the code output is requested. The other outputs are null.
    EXPECT_EQ(CAP_PeekNextOperationCode(nullptr, m.data(), &code2, nullptr, nullptr, nullptr, nullptr), kCapOk);
    EXPECT_EQ(code2, r.code);
  }
}

// Each row feeds a hand-typed header to the bounded peek, with the caller's code preset to 4242.
// The row gives the expected result, the code afterwards and both sizes.
TEST_F(CapCodec, SpecialHeadersDecodeInTheirDecisionOrder) {
  struct Row {
    const char* name;
    std::string bytes;
    int32_t result;
    int32_t code;  // expected code afterwards (the caller's 4242 when untouched)
    uint32_t decoded;
    uint32_t total;
  };
  // Status heads need 2 bytes and requests for 52 need their sub-op byte. Sub-op 3 is outside the
  // rows' 0 to 2 range. An unknown operation leaves the code alone but still gets length + 25.
  // Answering 7 maps to ReturnStatus (2 + 41, total 7). Answering 48 at length 10 is below its
  // minimum of 11.
  const Row rows[] = {
      {"status with length 1", "00 00 00 00 01 00", kCapTooShort, 4242, 0, 0},
      {"status answering 52 with length 2", "00 00 00 00 02 00 34", kCapTooShort, 4242, 0, 0},
      {"request 52 with length 0", "34 00 00 00 00", kCapTooShort, 4242, 0, 0},
      {"request 52 with sub-operation 3", "34 00 00 00 05 03 00 00 00 00", kCapBadSubOperation, 4242, 0, 0},
      {"status 52 with sub-operation 3", "00 00 00 00 05 00 34 03 00 00", kCapBadSubOperation, 4242, 0, 0},
      {"end marker", "80 00 00 00 00", kCapEndMarker, 4242, 0, 0},
      {"unknown operation 5 keeps the code", "05 00 00 00 03 01 02 03", kCapOk, 4242, 3 + 25, 8},
      {"operation above 128", "C1 00 00 00 00", kCapOk, 4242, 25, 5},
      {"status answering 7 is a ReturnStatus", "00 00 00 00 02 09 07", kCapOk, 10000, 2 + 41, 7},
      {"answering 48 with length 10", "00 00 00 00 0A 00 30 00 00 00 00 00 00 00 00", kCapTooShort, 4242, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> m = hex(r.bytes);
    // A sentinel, so a code left untouched shows up as 4242.
    int32_t code = 4242;
    uint32_t decoded = 0;
    uint32_t total = 0;
    EXPECT_EQ(CAP_PeekBounded(m.data(), m.data() + m.size(), &code, nullptr, nullptr, &decoded, &total), r.result);
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(decoded, r.decoded);
    EXPECT_EQ(total, r.total);
  }
  // An unknown operation's decoded size follows whatever code the caller's variable held.
  std::vector<uint8_t> m = hex("05 00 00 00 03 01 02 03");
  // Preset to Add's code, whose constant in kTable is 45. The unknown operation's decoded size
  // therefore becomes 3 + 45 = 48 instead of 3 + 25.
  int32_t code = CAP_OP_ADD;
  uint32_t decoded = 0;
  EXPECT_EQ(CAP_PeekBounded(m.data(), m.data() + m.size(), &code, nullptr, nullptr, &decoded, nullptr), kCapOk);
  EXPECT_EQ(code, CAP_OP_ADD);
  EXPECT_EQ(decoded, 3u + 45u);
}

// Each row is parsed with the bounded reader into a roomy 512-byte block, so the result reflects
// only the short or overlong field in the message itself.
TEST_F(CapCodec, ReaderFailuresNameTheShortField) {
  struct Row {
    const char* name;
    int32_t code;
    std::string bytes;
    int32_t result;
  };
  // For example, the first row: operation 50 with length 11, whose one-byte string announces 20
  // bytes while only 10 follow, must give kCapStringTooLong rather than read on.
  const Row rows[] = {
      {"S8 of 20 with 10 bytes left", CAP_OP_GET_SERVER_STATE, "32 00 00 00 0B 14 '0123456789'", kCapStringTooLong},
      {"S16 longer than the payload", CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, "34 00 00 00 09 00 01 'u' 00 09 'p' 00 00 00",
       kCapStringTooLong},
      {"version field cut by the length", CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, "34 00 00 00 09 00 01 'u' 00 00 00 01 00 02",
       kCapTooShort},
      {"pair item of length 3", CAP_OP_ADVERTISE_PROPERTIES, "0A 00 00 00 07 01 00 00 03 01 02 03", kCapStringTooLong},
      {"text item without 00 01", CAP_OP_ADVERTISE_PROPERTIES, "0A 00 00 00 08 01 01 00 04 00 02 00 01",
       kCapStringTooLong},
      {"tuple count beyond the tuples", CAP_OP_DUPLICATE_ELIMINATION,
       "33 00 00 00 0E 01 'C' 01 03 00 00 FF FF 00 00 00 00 00 00", kCapTooShort},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> m = hex(r.bytes);
    std::vector<uint8_t> block(512);
    const uint8_t* cursor = nullptr;
    EXPECT_EQ(CAP_ParseBounded(r.code, m.data(), m.data() + m.size(), block.data(), 512, &cursor), r.result);
    // Even on failure, the cursor must stay within the message, never before its start or past its
    // end.
    EXPECT_GE(cursor, m.data());
    EXPECT_LE(cursor, m.data() + m.size());
  }
}

// Shows that trailing optional fields are read only when enough bytes remain, and that unread
// trailing bytes still count as consumed.
TEST_F(CapCodec, OptionalTailsFollowTheBytesLeft) {
  // GetServerDeltasStatus with two bytes after the numbers: flag 0, cursor after both.
  std::vector<uint8_t> m = hex("00 00 00 00 10 00 30 01 'C' 01 03 00 00 00 01 00 00 00 02 07 08");
  Decoded d = decode(m, CAP_OP_GET_SERVER_DELTAS_STATUS);
  ASSERT_TRUE(d.block);
  EXPECT_EQ(static_cast<const CAPGetServerDeltasStatusData*>(d.record())->flag, 0);
  // OfferClientDeltas with a tail of 2 bytes: neither the number nor the flag.
  m = hex("31 00 00 00 06 01 'C' 01 03 00 09");
  d = decode(m, CAP_OP_OFFER_CLIENT_DELTAS);
  ASSERT_TRUE(d.block);
  auto& o = *static_cast<const CAPOfferClientDeltasData*>(d.record());
  EXPECT_EQ(o.number, 0);
  EXPECT_EQ(o.leaveOut, 0);
  // AddStatus with a second id but no number: the number stays 0.
  m = hex("00 00 00 00 06 00 01 01 'a' 01 'b'");
  d = decode(m, CAP_OP_ADD_STATUS);
  ASSERT_TRUE(d.block);
  auto& a = *static_cast<const CAPAddStatusData*>(d.record());
  EXPECT_EQ(str8(a.secondId), "b");
  EXPECT_EQ(a.changeNumber, 0);
}

// Records the writers must refuse, and null pointer arguments that must be rejected.
TEST_F(CapCodec, InconsistentRecordsAreRefused) {
  uint8_t buffer[64] = {};
  uint8_t* end = nullptr;
  CAPAddStatusData noSecond{0, 7, s8("{G}"), nullptr};
  // A nonzero change number with no second id is refused.
  EXPECT_EQ(CAP_AddStatus(nullptr, buffer, &noSecond, &end), kCapBadRecord);
  CAPAddStatusData emptySecond{0, 7, s8("{G}"), s8("")};
  // An empty second id counts as missing when the change number is nonzero.
  EXPECT_EQ(CAP_AddStatus(nullptr, buffer, &emptySecond, &end), kCapBadRecord);
  CAPDuplicateEliminationData noTuples{s8("C"), s8("\x03"), 0, 0, nullptr};
  // A header announcing zero tuples is refused.
  EXPECT_EQ(CAP_DuplicateEliminationHdr(nullptr, buffer, &noTuples, &end), kCapBadRecord);
  CAPAdvertiseData empty{nullptr, nullptr, 0, nullptr};
  // A record with no pair, no text and no entries is refused.
  EXPECT_EQ(CAP_AdvertiseProperties(nullptr, buffer, &empty, &end), kCapBadRecord);
  // None of the refused writes above set the out-pointer, so they left no end position behind.
  EXPECT_EQ(end, nullptr) << "nothing written";
  // Zero is the size reported for a refused record.
  EXPECT_EQ(CAP_EncodedSize(CAP_OP_ADD_STATUS, &noSecond), 0u);

  CAPDeleteData del{1, s8("x")};
  // A null output buffer or a null out-pointer is a bad argument, as is a null cursor out-pointer
  // for the reader.
  EXPECT_EQ(CAP_Delete(nullptr, nullptr, &del, &end), kCapBadArgument);
  EXPECT_EQ(CAP_Delete(nullptr, buffer, &del, nullptr), kCapBadArgument);
  EXPECT_EQ(CAP_ParseDelete(nullptr, buffer, &del, nullptr), kCapBadArgument);
}

// The message's length 33 = one count byte + eight 4-byte entries. The decoded size is therefore
// 33 + 45, which the in-memory entries outgrow.
TEST_F(CapCodec, AdvertiseEntriesThatOutgrowTheDecodedSizeAreRefused) {
  // Eight one-byte entries: each takes 4 wire bytes but 6 in memory, more than length + 45 leaves room for.
  std::vector<uint8_t> m = hex("0A 00 00 00 21 08");
  for (int i = 0; i < 8; ++i) {
    auto e = hex("05 00 01 41");
    m.insert(m.end(), e.begin(), e.end());
  }
  uint32_t decoded = 0;
  int32_t code = 0;
  ASSERT_EQ(CAP_PeekBounded(m.data(), m.data() + m.size(), &code, nullptr, nullptr, &decoded, nullptr), kCapOk);
  std::unique_ptr<uint8_t[]> block(new uint8_t[decoded]);
  const uint8_t* cursor = nullptr;
  // A block of exactly the peeked size is not enough, and the bounded parse reports kCapTooShort.
  EXPECT_EQ(CAP_ParseBounded(code, m.data(), m.data() + m.size(), block.get(), decoded, &cursor), kCapTooShort);
  // The unbounded reader, given the same block, reports the same failure.
  EXPECT_EQ(CAP_ParseAdvertiseProperties(nullptr, m.data(), reinterpret_cast<CAPAdvertiseData*>(block.get()),
                                         &cursor),
            kCapTooShort);
  // With a block that is large enough every entry is kept, back to back.
  std::vector<uint8_t> big(decoded + 64);
  ASSERT_EQ(CAP_ParseBounded(code, m.data(), m.data() + m.size(), big.data(), big.size(), &cursor), kCapOk);
  auto& r = *reinterpret_cast<const CAPAdvertiseData*>(big.data());
  EXPECT_EQ(r.entryCount, 8);
  // In memory each entry takes 6 bytes (kind, spare, two-byte length, one data byte, spare), so
  // the last entry starts at 42 and its data byte sits at 46.
  EXPECT_EQ(r.entries[6 * 7 + 4], 'A');
}

// ---- Truncations and overlong lengths (run under ASan/UBSan) -------------------------------------------------

TEST_F(CapCodec, TruncatedAndOverlongMessagesFailCleanly) {
  // For each golden, three sweeps: every cut-off prefix, lengths raised past the buffer, and
  // lengths lowered inside it.
  for (const Golden& g : goldenMessages()) {
    SCOPED_TRACE(g.name);
    // Every prefix shorter than the full message, including the empty one.
    for (size_t cut = 0; cut < g.bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      // An exactly sized heap copy: a read past its end is a sanitizer report.
      std::unique_ptr<uint8_t[]> bytes(new uint8_t[cut == 0 ? 1 : cut]);
      std::memcpy(bytes.get(), g.bytes.data(), cut);
      const uint8_t* end = bytes.get() + cut;
      int32_t code = -1;
      // Both the peek and the parse must report kCapTooShort for every prefix.
      EXPECT_EQ(CAP_PeekBounded(bytes.get(), end, &code, nullptr, nullptr, nullptr, nullptr), kCapTooShort);
      std::vector<uint8_t> block(1024);
      const uint8_t* cursor = nullptr;
      EXPECT_EQ(CAP_ParseBounded(g.code, bytes.get(), end, block.data(), block.size(), &cursor), kCapTooShort);
    }
    // The last raise makes the length (size - 5) + (0xFFFFFFFF - size) = 0xFFFFFFFA, the largest
    // value the sum can reach without wrapping, so end-pointer arithmetic on huge lengths is
    // exercised.
    for (uint32_t raise : {1u, 2u, 255u, 0x10000u, 0xFFFFFFFFu - static_cast<uint32_t>(g.bytes.size())}) {
      SCOPED_TRACE("length raised by " + std::to_string(raise));
      std::unique_ptr<uint8_t[]> bytes(new uint8_t[g.bytes.size()]);
      std::memcpy(bytes.get(), g.bytes.data(), g.bytes.size());
      // Reassembles the big-endian length from bytes 1 to 4, adds the raise, and stores it back in
      // the same order.
      uint32_t length = (uint32_t{g.bytes[1]} << 24 | uint32_t{g.bytes[2]} << 16 | uint32_t{g.bytes[3]} << 8 |
                         g.bytes[4]) + raise;
      bytes[1] = static_cast<uint8_t>(length >> 24);
      bytes[2] = static_cast<uint8_t>(length >> 16);
      bytes[3] = static_cast<uint8_t>(length >> 8);
      bytes[4] = static_cast<uint8_t>(length);
      const uint8_t* end = bytes.get() + g.bytes.size();
      uint32_t decoded = 0;
      EXPECT_EQ(CAP_PeekBounded(bytes.get(), end, nullptr, nullptr, nullptr, &decoded, nullptr), kCapTooShort);
      EXPECT_EQ(decoded, 0u) << "no block size from a length past the buffer";
      std::vector<uint8_t> block(1024);
      const uint8_t* cursor = nullptr;
      EXPECT_EQ(CAP_ParseBounded(g.code, bytes.get(), end, block.data(), block.size(), &cursor), kCapTooShort);
    }
    // Lowered lengths make the fields run past the message's own end: errors or shorter tails, never a read
    // past the message.
    uint32_t length = static_cast<uint32_t>(g.bytes.size() - 5);
    for (uint32_t lower = 0; lower < length; ++lower) {
      std::vector<uint8_t> copy(g.bytes.begin(), g.bytes.begin() + 5 + lower);
      copy[1] = copy[2] = copy[3] = 0;
      copy[4] = static_cast<uint8_t>(lower);
      std::unique_ptr<uint8_t[]> block(new uint8_t[lower + 64]);
      const uint8_t* cursor = nullptr;
      // The block size passed is lower + 49, which stays under the lower + 64 bytes allocated.
      int32_t rc = CAP_ParseBounded(g.code, copy.data(), copy.data() + copy.size(), block.get(), lower + 49, &cursor);
      // A shortened message may still parse, with optional tails dropped, or fail as too short or
      // as a string running past the end. Any other result fails the test.
      EXPECT_TRUE(rc == kCapOk || rc == kCapTooShort || rc == kCapStringTooLong) << rc;
      EXPECT_LE(cursor, copy.data() + copy.size());
    }
  }
}

// Copies the raw 5-byte message into the buffer, then appends the end marker 80 00 00 00 00,
// leaving `end` after the marker.
TEST_F(CapCodec, SendMessageAppendsTheEndMarker) {
  uint8_t buffer[16] = {};
  uint8_t* end = nullptr;
  const uint8_t raw[] = {0x03, 0, 0, 0, 0};
  ASSERT_EQ(CAP_SendMessage(nullptr, buffer, &end, raw, sizeof raw), kCapOk);
  EXPECT_EQ(std::vector<uint8_t>(buffer, end), hex("03 00 00 00 00 | 80 00 00 00 00"));
  int32_t code = 0;
  // The peek at the appended marker reports kCapEndMarker.
  EXPECT_EQ(CAP_PeekNextOperationCode(nullptr, buffer + 5, &code, nullptr, nullptr, nullptr, nullptr), kCapEndMarker);
}

// Parsing a whole operation copies the first golden byte for byte. The source pointer is left at
// the original message and `end` just after the copy.
TEST_F(CapCodec, ParseOperationCopiesTheWholeMessage) {
  std::vector<uint8_t> m = goldenMessages().front().bytes;
  std::vector<uint8_t> copy(m.size());
  const uint8_t* source = nullptr;
  uint8_t* end = nullptr;
  ASSERT_EQ(CAP_ParseOperation(nullptr, m.data(), copy.data(), &source, &end), kCapOk);
  EXPECT_EQ(copy, m);
  EXPECT_EQ(source, m.data());
  EXPECT_EQ(end, copy.data() + copy.size());
}

// ---- Start and stop ---------------------------------------------------------------------------------------------

TEST(CapLibrary, StartsAreCountedAndCallsNeedAStartedLibrary) {
  uint8_t buffer[8] = {};
  uint8_t* end = nullptr;
  const uint8_t* cursor = nullptr;
  int32_t code = 0;
  EXPECT_EQ(CAP_DeleteAll(nullptr, buffer, nullptr, &end), kCapNotStarted);
  EXPECT_EQ(CAP_ParseDeleteAll(nullptr, buffer, nullptr, &cursor), kCapNotStarted);
  EXPECT_EQ(CAP_PeekNextOperationCode(nullptr, buffer, &code, nullptr, nullptr, nullptr, nullptr), kCapNotStarted);
  EXPECT_EQ(CAP_Shutdown(), kCapNotStarted);

  // Init data with an allocator but no release function is refused, and so is null init data. A
  // refused start leaves the library stopped.
  CAPInitData noRelease{cap::testing::testAllocate, nullptr};
  EXPECT_EQ(CAP_Init(&noRelease), kCapBadArgument);
  EXPECT_EQ(CAP_DeleteAll(nullptr, buffer, nullptr, &end), kCapNotStarted) << "a refused start leaves it stopped";
  EXPECT_EQ(CAP_Init(nullptr), kCapBadArgument);

  ASSERT_EQ(CAP_Init(&cap::testing::kTestInit), kCapOk);
  // Once the library is started, a second start is only counted, even with init data that would be
  // refused on its own. So two starts need two stops.
  ASSERT_EQ(CAP_Init(&noRelease), kCapOk) << "a second start only counts";
  EXPECT_EQ(CAP_Shutdown(), kCapOk);
  EXPECT_EQ(CAP_DeleteAll(nullptr, buffer, nullptr, &end), kCapOk) << "still started after one of two stops";
  EXPECT_EQ(CAP_Shutdown(), kCapOk);
  // After the second stop the count is back to zero, and calls are refused again.
  EXPECT_EQ(CAP_DeleteAll(nullptr, buffer, nullptr, &end), kCapNotStarted);
}

}  // namespace
