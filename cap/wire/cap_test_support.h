// File: cap/wire/cap_test_support.h
// Helpers shared by the CAP wire tests, the fuzz target and the benchmark: hex spelling of byte strings, the
// library started with counting malloc/free callbacks, and the golden messages typed from the message tables.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cap/wire/cap.h"

namespace cap::testing {

// Bytes from a spelling such as "01 00 00 00 09 'S1'": hex pairs, quoted text, and '|' or blanks as separators.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ' ' || c == '|' || c == '\n') {
      ++i;
    } else if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) std::abort();
      for (size_t k = i + 1; k < close; ++k) out.push_back(static_cast<uint8_t>(s[k]));
      i = close + 1;
    } else {
      int hi = nibble(c);
      int lo = i + 1 < s.size() ? nibble(s[i + 1]) : -1;
      if (hi < 0 || lo < 0) std::abort();  // a typing mistake in a test's bytes
      out.push_back(static_cast<uint8_t>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

// Allocation callbacks over malloc/free that count live blocks.
inline int g_liveBlocks = 0;
inline int32_t testAllocate(uint32_t size, void** block) {
  *block = std::malloc(size);
  if (*block == nullptr) return 8;
  ++g_liveBlocks;
  return 0;
}
inline void testRelease(void* block) {
  --g_liveBlocks;
  std::free(block);
}
inline const CAPInitData kTestInit{testAllocate, testRelease};

// One golden message: its name, its message code and its bytes.
struct Golden {
  const char* name;
  int32_t code;
  std::vector<uint8_t> bytes;
};

// The golden messages, spelled field by field from the message tables (never produced by the writer).
inline std::vector<Golden> goldenMessages() {
  return {
      {"Add", CAP_OP_ADD,
       hex("01"              // operation: Add
           "00 00 00 09"     // length: 5 + id 2 + data 2
           "00 00 00 64"     // change number 100
           "02 'S1'"         // item id
           "'AB'")},         // data: the rest of the payload
      {"Modify", CAP_OP_MODIFY,
       hex("04"              // operation: Modify
           "00 00 00 07"     // length: 5 + 1 + 1 (the minimum)
           "FF FF FF FF"     // change number -1
           "01 'X'"          // item id
           "'Z'")},          // data
      {"Delete", CAP_OP_DELETE,
       hex("02"              // operation: Delete
           "00 00 00 07"     // length: 5 + id 2
           "00 00 00 05"     // change number 5
           "02 'S3'")},      // item id
      {"DeleteAll", CAP_OP_DELETE_ALL, hex("03 00 00 00 00")},
      {"Cancel", CAP_OP_CANCEL, hex("08 00 00 00 00")},
      {"AdvertiseProperties", CAP_OP_ADVERTISE_PROPERTIES,
       hex("0A"                          // operation: AdvertiseProperties
           "00 00 00 16"                 // length: 1 + 5 + (2 + 8) + (3 + 3) = 22
           "03"                          // item count
           "00 00 02 | 01 02"            // pair item: kind 0, length 2, the two bytes
           "01 00 07 | 00 01 00 03 'hi' 00"  // text item: kind 1, length t+5, 00 01, t+1, text and zero
           "05 00 03 'xyz'")},           // entry: kind 5, length 3, bytes
      {"GetServerDeltas", CAP_OP_GET_SERVER_DELTAS,
       hex("30"                          // operation 48
           "00 00 00 1B"                 // length 27 = 6 + 20 + 1
           "14 'Nimbo Desktop Client'"   // client name
           "01 03"                       // class: contacts
           "00 00 00 00")},              // since 0
      {"OfferClientDeltasLeaveOut", CAP_OP_OFFER_CLIENT_DELTAS,
       hex("31"                          // operation 49
           "00 00 00 17"                 // length 23 = 2 + 20 + 1: no number (leave-out flag)
           "14 'Nimbo Desktop Client'"
           "01 01")},                    // class: appointments
      {"OfferClientDeltasNumber", CAP_OP_OFFER_CLIENT_DELTAS,
       hex("31 | 00 00 00 09"            // length 9 = 2 + 2 + 1 + 4
           "02 'CN' | 01 04"             // client name, class: notes
           "00 00 01 00")},              // number 256
      {"GetServerState", CAP_OP_GET_SERVER_STATE, hex("32 | 00 00 00 04 | 01 'C' | 01 02")},
      {"ResetServerState", CAP_OP_RESET_SERVER_STATE, hex("35 | 00 00 00 04 | 01 'C' | 01 02")},
      {"DuplicateElimination", CAP_OP_DUPLICATE_ELIMINATION,
       hex("33"                          // operation 51
           "00 00 00 10"                 // length 16 = 6 + 1 + 1 + tuple bytes 8
           "01 'C' | 01 03"              // client name, class
           "00 00 00 02"                 // tuple count
           "02 'ab' 12 34"               // tuple: text, hash 0x1234
           "00 | 00 07")},               // tuple: empty text, hash 7
      {"AssignClientInstanceID", CAP_OP_ASSIGN_CLIENT_INSTANCE_ID,
       hex("34"                          // operation 52
           "00 00 00 0F"                 // length 15 = 10 + 3 + 2
           "00"                          // sub-operation: assign
           "03 'bob'"                    // user name (S8)
           "00 02 'pw'"                  // password (S16)
           "00 01 | 00 02 | 00 03")},    // major, minor, revision
      {"AssignClientInstanceIDExtra", CAP_OP_ASSIGN_CLIENT_INSTANCE_ID,
       hex("34 | 00 00 00 11"            // length 17 = 10 + 3 + 2 + 2 + 0
           "00 | 03 'bob' | 00 02 'pw' | 00 05 | 00 00 | 00 09"
           "00 00")},                    // extra: empty S16
      {"RecoverClientInstanceID", CAP_OP_RECOVER_CLIENT_INSTANCE_ID,
       hex("34 | 00 00 00 11"            // length 17 = 10 + 1 + 2 + (2 + 2)
           "02"                          // sub-operation: recover
           "01 'u' | 00 02 'pw' | 00 01 | 00 00 | 00 00"
           "00 02 'xy'")},               // extra S16
      {"RemoveClientInstanceID", CAP_OP_REMOVE_CLIENT_INSTANCE_ID, hex("34 | 00 00 00 04 | 01 | 02 'I9'")},
      {"AddStatusWithSecondId", CAP_OP_ADD_STATUS,
       hex("00"                          // operation 0: status
           "00 00 00 12"                 // length 18 = 8 + 3 + 7
           "00 | 01"                     // status 0, answering Add
           "03 '{G}'"                    // item id
           "07 'S3-0007'"                // second id
           "00 00 00 6E")},              // change number 110
      {"AddStatusWithoutSecondId", CAP_OP_ADD_STATUS, hex("00 | 00 00 00 06 | 00 01 | 03 '{G}'")},
      {"DeleteStatus", CAP_OP_DELETE_STATUS, hex("00 | 00 00 00 05 | 00 02 | 02 'S1'")},
      {"ModifyStatusWithNumber", CAP_OP_MODIFY_STATUS,
       hex("00 | 00 00 00 09 | 00 04 | 02 'S1' | 00 00 00 78")},  // length 7 + 2, number 120
      {"ModifyStatusNumberZero", CAP_OP_MODIFY_STATUS, hex("00 | 00 00 00 05 | 00 04 | 02 'S1'")},
      {"GetServerDeltasStatus", CAP_OP_GET_SERVER_DELTAS_STATUS,
       hex("00 | 00 00 00 0E"            // length 14 = 12 + 1 + 1
           "00 | 30"                     // status 0, answering 48
           "01 'C' | 01 03"              // client name, class
           "00 00 00 64 | 00 00 00 6E")},// first 100, second 110
      {"GetServerDeltasStatusFlag", CAP_OP_GET_SERVER_DELTAS_STATUS,
       hex("00 | 00 00 00 0F | 05 30 | 01 'C' | 01 03 | 00 00 00 01 | 00 00 00 02 | 01")},  // flag 1
      {"OfferClientDeltasStatus", CAP_OP_OFFER_CLIENT_DELTAS_STATUS,
       hex("00 | 00 00 00 0A | 00 31 | 01 'C' | 01 03 | 00 00 00 05")},
      {"OfferClientDeltasStatusFlag", CAP_OP_OFFER_CLIENT_DELTAS_STATUS,
       hex("00 | 00 00 00 0B | 00 31 | 01 'C' | 01 03 | 00 00 00 05 | 02")},
      {"GetServerStateStatus", CAP_OP_GET_SERVER_STATE_STATUS,
       hex("00 | 00 00 00 0A | 00 32 | 01 'C' | 01 03 | 12 34 56 78")},
      {"ResetServerStateStatus", CAP_OP_RESET_SERVER_STATE_STATUS,
       hex("00 | 00 00 00 0A | 01 35 | 01 'C' | 01 03 | 00 00 00 00")},
      {"DuplicateEliminationStatus", CAP_OP_DUPLICATE_ELIMINATION_STATUS,
       hex("00 | 00 00 00 10"            // length 16 = 5 + 1 + 1 + 4 + (2 + 3)
           "00 | 33 | 01 'C' | 01 03"
           "01"                          // flag
           "00 00 00 02"                 // count
           "01 'x' | 02 'yz'")},         // the strings
      {"DuplicateEliminationStatusNoList", CAP_OP_DUPLICATE_ELIMINATION_STATUS,
       hex("00 | 00 00 00 07 | 00 33 | 01 'C' | 01 03 | 00")},
      {"AssignClientInstanceIDStatus", CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS,
       hex("00 | 00 00 00 07 | 27 34 | 00 | 03 'ID1'")},  // status 39, sub-operation assign
      {"RemoveClientInstanceIDStatus", CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS, hex("00 | 00 00 00 03 | 00 34 | 01")},
      {"RecoverClientInstanceIDStatus", CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS,
       hex("00 | 00 00 00 05 | 00 34 | 02 | 01 'Q'")},
      {"ReturnStatus", CAP_OP_RETURN_STATUS,
       hex("00 | 00 00 00 05"            // length 5 = 2 + 3
           "01 | 07"                     // status 1, answering operation 7 (not in the table)
           "AA BB CC")},                 // the raw bytes
  };
}

}  // namespace cap::testing
