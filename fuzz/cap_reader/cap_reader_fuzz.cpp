// Feeds arbitrary bytes to the CAP codec as a server reply: the bounded peek and, for every message it accepts,
// the bounded reader into a block of exactly the decoded size the peek reported; then every reader once on the
// first message whatever its operation byte. Nothing may read or write past the input or the block.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cap/wire/cap.h"
#include "cap/wire/cap_test_support.h"

namespace {

constexpr int32_t kCodes[] = {
    CAP_OP_ADD, CAP_OP_DELETE, CAP_OP_DELETE_ALL, CAP_OP_MODIFY, CAP_OP_CANCEL, CAP_OP_ADVERTISE_PROPERTIES,
    CAP_OP_GET_SERVER_DELTAS, CAP_OP_OFFER_CLIENT_DELTAS, CAP_OP_GET_SERVER_STATE, CAP_OP_RESET_SERVER_STATE,
    CAP_OP_DUPLICATE_ELIMINATION, CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, CAP_OP_REMOVE_CLIENT_INSTANCE_ID,
    CAP_OP_RECOVER_CLIENT_INSTANCE_ID, CAP_OP_RETURN_STATUS, CAP_OP_ADD_STATUS, CAP_OP_DELETE_STATUS,
    CAP_OP_MODIFY_STATUS, CAP_OP_GET_SERVER_DELTAS_STATUS, CAP_OP_OFFER_CLIENT_DELTAS_STATUS,
    CAP_OP_GET_SERVER_STATE_STATUS, CAP_OP_RESET_SERVER_STATE_STATUS, CAP_OP_DUPLICATE_ELIMINATION_STATUS,
    CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS, CAP_OP_REMOVE_CLIENT_INSTANCE_ID_STATUS,
    CAP_OP_RECOVER_CLIENT_INSTANCE_ID_STATUS,
};

void parseInto(int32_t code, const uint8_t* p, const uint8_t* end, uint32_t blockSize) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[blockSize == 0 ? 1 : blockSize]);
  const uint8_t* cursor = nullptr;
  int32_t rc = CAP_ParseBounded(code, p, end, block.get(), blockSize, &cursor);
  if (cursor < p || cursor > end) __builtin_trap();
  (void)rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = CAP_Init(&cap::testing::kTestInit) == kCapOk;
  if (!started) __builtin_trap();
  // An exactly sized copy, so a read past the input is caught even when the caller's buffer is larger.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) __builtin_memcpy(bytes.get(), data, size);
  const uint8_t* p = bytes.get();
  const uint8_t* end = p + size;

  if (size >= 5) {
    for (int32_t code : kCodes) parseInto(code, p, end, static_cast<uint32_t>(size + 16));
  }
  while (p < end) {
    int32_t code = 0;
    uint32_t decoded = 0;
    uint32_t total = 0;
    int32_t rc = CAP_PeekBounded(p, end, &code, nullptr, nullptr, &decoded, &total);
    if (rc != kCapOk) break;
    if (total > static_cast<size_t>(end - p) || decoded > total + 64) __builtin_trap();
    if (code != 0) parseInto(code, p, end, decoded);
    p += total;
  }
  return 0;
}
