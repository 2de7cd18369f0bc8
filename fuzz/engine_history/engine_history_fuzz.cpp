// Feeds arbitrary bytes to the engine's reading of its history from engine.db, as a damaged or hostile file
// would hold it: the bytes become rows of the link, journal, conflict, mode and pair-option tables (any column
// any SQLite type), which are then read back as a run reads them. The link, journal and conflict images also go
// to the value decoder directly: values that decode encode to bytes that decode to the same values.
//
// Input: byte 0 the slot count (0-63); then rows, each a table byte and one value per column: a type byte
// (0 integer of 8 bytes, 1 text, 2 blob, 3 null; texts and blobs are a length byte and that many bytes). The
// pair and user of every row are those the reads ask for, so the rows are found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sync/history.h"
#include "engine/sync/records.h"
#include "platform/base/db.h"

namespace {

using cvengine::sync::decodeValues;
using cvengine::sync::encodeValues;

constexpr int64_t kPair = 7;
constexpr std::string_view kUser = "Ann";

struct Reader {
  std::string_view in;
  bool empty() const { return in.empty(); }
  uint8_t byte() {
    if (in.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  }
  std::string_view bytes(size_t n) {
    n = std::min(n, in.size());
    std::string_view out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
};

struct Table {
  const char* insert;
  int columns;  // after pair and user (or system_pair)
  bool hasUser;
};

// Every column of each table but its id, pair and user.
constexpr Table kTables[] = {
    {"INSERT INTO sync_links(pair, user, uid_a, rid_a, uid_b, rid_b, image_a, image_b, hash_a, hash_b, extra_a, "
     "extra_b, flags) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
     11, true},
    {"INSERT INTO sync_journal(pair, user, link, side, op, source_uid, target_uid, image, source_image, outcome) "
     "VALUES(?,?,?,?,?,?,?,?,?,?)",
     8, true},
    {"INSERT INTO sync_conflicts(pair, user, time, loser_side, uid_a, uid_b, loser, winner, restored) "
     "VALUES(?,?,?,?,?,?,?,?,?)",
     7, true},
    {"INSERT INTO sync_modes(pair, user, side, mode) VALUES(?,?,?,?)", 2, true},
    {"INSERT INTO sync_pair_options(system_pair, policy, guard_min, guard_percent, data_a, data_b, filters) "
     "VALUES(?,?,?,?,?,?,?)",
     6, false},
};

void checkValues(std::string_view bytes, size_t slots) {
  auto values = decodeValues(bytes, slots);
  // The hash read off the byte form parses exactly what decoding parses, and equals the values' own hash.
  if (cvengine::sync::hashEncoded(bytes).has_value() != values.ok()) std::abort();
  if (!values) return;
  if (cvengine::sync::hashEncoded(encodeValues(*values)) != cvengine::sync::hashValues(*values)) std::abort();
  if (values->size() != slots) std::abort();
  auto again = decodeValues(encodeValues(*values), slots);
  if (!again || *again != *values) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  const size_t slots = r.byte() % 64;
  checkValues(r.in, slots);

  // One store for the process; each input starts from empty tables.
  static platform::Db* const db = [] {
    auto opened = platform::Db::open(":memory:");
    if (!opened || !opened->exec("CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)") ||
        !cvengine::sync::ensureSchema(*opened))
      std::abort();
    return new platform::Db(std::move(*opened));
  }();
  if (!db->exec("DELETE FROM sync_links; DELETE FROM sync_journal; DELETE FROM sync_conflicts; "
                "DELETE FROM sync_modes; DELETE FROM sync_pair_options"))
    std::abort();

  for (int rows = 0; !r.empty() && rows < 64; ++rows) {
    const Table& t = kTables[r.byte() % std::size(kTables)];
    auto st = db->prepare(t.insert);
    if (!st) std::abort();
    int index = 1;
    st->bind(index++, kPair);
    if (t.hasUser) st->bind(index++, kUser);
    for (int c = 0; c < t.columns; ++c, ++index) {
      switch (r.byte() % 4) {
        case 0: {
          std::string_view b = r.bytes(8);
          uint64_t v = 0;
          std::memcpy(&v, b.data(), b.size());
          st->bind(index, static_cast<int64_t>(v));
          break;
        }
        case 1: st->bind(index, r.bytes(r.byte())); break;
        case 2: {
          std::string_view b = r.bytes(r.byte());
          checkValues(b, slots);
          st->bindBlob(index, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
          break;
        }
        default: st->bindNull(index); break;
      }
    }
    (void)st->run();  // a NOT NULL or unique constraint may refuse the row
  }

  using namespace cvengine::sync;
  (void)loadLinks(*db, kPair, kUser, slots);
  (void)loadLinks(*db, kPair, kUser, slots, [](const LinkHead& h) { return h.hash[0] != 0 || h.id % 2 == 0; });
  const std::vector<std::string> uids[2] = {{"1", "2"}, {""}};
  (void)loadLinksFor(*db, kPair, kUser, slots, uids, {1, 2, 3});
  (void)countLinks(*db, kPair, kUser);
  (void)loadJournal(*db, kPair, kUser, slots);
  (void)loadConflicts(*db, kPair, kUser, slots);
  (void)loadMode(*db, kPair, kUser, 0);
  (void)loadMode(*db, kPair, kUser, 1);
  (void)loadPairOptions(*db, kPair);
  (void)checkHistory(*db);
  return 0;
}
