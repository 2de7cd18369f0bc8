// The sync history of one online section, and the passes that use it around a fetch and a send.
#include "connectors/online/history_store.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "cap/model/cap_fields.h"
#include "connectors/common/codes.h"

namespace online {

namespace model = cap::model;
namespace com = platform::com;

// Rejects an empty identifier, one longer than kMaxIdLength, and any identifier holding a comma or
// a byte below 0x20. The comma is the field separator of the stored pair texts, and newline (a
// control byte) separates sent-change lines. For example, "a,b" and "" both fail.
bool isStorableId(std::string_view id) {
  if (id.empty() || id.size() > model::CCAPItem::kMaxIdLength) return false;
  for (char c : id) {
    if (c == ',' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// An unknown section maps to the empty name, which load, save, reset and appliedSectionName all
// treat as having no storage, so nothing is read or written for it.
std::string_view HistoryStore::sectionName(int32_t onlineSection) {
  switch (onlineSection) {
    case model::kSectionContacts: return "NimboContact";
    case model::kSectionTasks: return "NimboToDo";
    case model::kSectionAppointments: return "NimboAppt";
    case model::kSectionNotes: return "NimboNotePad";
    default: return "";
  }
}

// The whole history is read here and written back by the destructor, so one store object spans one
// load and save round.
HistoryStore::HistoryStore(int32_t onlineSection, IProfileValues* storage)
    : section_(onlineSection), storage_(storage) {
  load();
}

HistoryStore::~HistoryStore() { save(); }

namespace {

// A failed read counts as 0, so a missing counter gives no pairs and change number 0.
int32_t getInt(IProfileValues* storage, const std::string& section, const char* key) {
  int32_t v = 0;
  if (FAILED(storage->GetInt(section.c_str(), key, &v))) return 0;
  return v;
}

// Succeeds only when the whole view is a number. "12x" fails because from_chars stops before the
// x, and an empty view fails with an error code.
bool parseInt(std::string_view s, int32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A pair text read: views into the text.
struct PairText {
  int32_t kind = kPlainPair;
  int32_t serverStatus = kUntouched;
  std::string_view local, server, date;
};

// "kind,status,local,server,date"; false when it cannot be read.
bool parsePair(std::string_view text, PairText& pair) {
  // Four comma-ended fields come first and everything after the fourth comma is the date. Text
  // with only three commas makes the fourth find fail, so the pair is rejected.
  std::string_view parts[4];
  for (auto& part : parts) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    part = text.substr(0, comma);
    text.remove_prefix(comma + 1);
  }
  if (!parseInt(parts[0], pair.kind) || !parseInt(parts[1], pair.serverStatus)) return false;
  // Out-of-range kinds or statuses reject the whole text, so later code only ever sees known
  // values.
  if (pair.kind < kPlainPair || pair.kind > kInstancePair) return false;
  if (pair.serverStatus < kAdded || pair.serverStatus > kUntouched) return false;
  // The local identifier must be storable, but the server identifier may be empty.
  if (!isStorableId(parts[2]) || (!parts[3].empty() && !isStorableId(parts[3]))) return false;
  pair.local = parts[2];
  pair.server = parts[3];
  // At most eight characters of date are kept and anything longer is ignored. An empty date is
  // allowed.
  pair.date = text.substr(0, 8);
  return true;
}

// Writes the same "kind,status,local,server,date" layout that parsePair reads. It does no checking
// itself; callers pass identifiers that passed isStorableId.
std::string pairText(int32_t kind, int32_t serverStatus, std::string_view local, std::string_view server,
                     std::string_view date) {
  std::string text = std::to_string(kind) + "," + std::to_string(serverStatus) + ",";
  text += local;
  text += ',';
  text += server;
  text += ',';
  text += date;
  return text;
}

// Size of each text block in Texts. A single text larger than this gets a block of exactly its own
// size.
constexpr size_t kTextBlock = 64 * 1024;
constexpr const char* kSentChangesKey = "SENT_CHANGES";

}  // namespace

std::string HistoryStore::appliedSectionName(int32_t onlineSection) {
  std::string_view name = sectionName(onlineSection);
  return name.empty() ? std::string() : std::string(name) + std::string(connectors::kStorageAppliedSuffix);
}

HistoryPair StoredPair::value() const {
  return {kind, serverStatus, clientStatus, std::string(local()), std::string(server()), std::string(date())};
}

// Bump allocation: the three parts are copied back to back into the current block, and a new block
// is started when they do not fit. Old blocks are kept, so earlier returned pointers and views
// stay valid until clear. For example, with 30 bytes of room left, a 38-byte text opens a new 64
// KiB block and the 30 bytes are abandoned. When all three parts are empty, nothing is kept and
// nullptr is returned.
const char* HistoryStore::Texts::keep(std::string_view a, std::string_view b, std::string_view c) {
  const size_t size = a.size() + b.size() + c.size();
  if (size == 0) return nullptr;
  if (size > room_) {
    blocks_.push_back(std::make_unique<char[]>(std::max(kTextBlock, size)));
    at_ = blocks_.back().get();
    room_ = std::max(kTextBlock, size);
  }
  char* kept = at_;
  std::memcpy(kept, a.data(), a.size());
  std::memcpy(kept + a.size(), b.data(), b.size());
  std::memcpy(kept + a.size() + b.size(), c.data(), c.size());
  at_ += size;
  room_ -= size;
  return kept;
}

// The three sizes are stored as bytes next to one text pointer, so the parts are found again by
// offset.
StoredPair* HistoryStore::push(int32_t kind, int32_t serverStatus, int32_t clientStatus, std::string_view local,
                               std::string_view server, std::string_view date) {
  StoredPair p;
  p.kind = kind;
  p.serverStatus = serverStatus;
  p.clientStatus = clientStatus;
  p.text = texts_.keep(local, server, date);
  p.localSize = static_cast<uint8_t>(local.size());
  p.serverSize = static_cast<uint8_t>(server.size());
  p.dateSize = static_cast<uint8_t>(date.size());
  pairs_.push_back(p);
  // The index is kept at most half full. A push that would pass that limit drops the index, and
  // the next look-up rebuilds it. For example, a 64-slot table built for 16 pairs takes pushes up
  // to 32 pairs, and the 33rd push drops it.
  if (indexed_) {
    if (2 * pairs_.size() > byLocal_.size()) {
      dropIndex();  // made again, larger, at the next look-up
    } else {
      indexPair(static_cast<uint32_t>(pairs_.size() - 1));
    }
  }
  return &pairs_.back();
}

// Swapping with empty vectors frees their memory. This must follow any erase, because the tables
// hold positions and an erase shifts them.
void HistoryStore::dropIndex() {
  indexed_ = false;
  std::vector<uint32_t>().swap(byLocal_);
  std::vector<uint32_t>().swap(byServer_);
}

// Open addressing with linear probing. Slots hold position+1 so that 0 means empty, and the mask
// works because table sizes are powers of two. Pairs with an empty server identifier are indexed
// under the hash of the empty view.
void HistoryStore::indexPair(uint32_t position) const {
  const StoredPair& p = pairs_[position];
  for (auto* table : {&byLocal_, &byServer_}) {
    const size_t mask = table->size() - 1;
    size_t i = std::hash<std::string_view>()(table == &byLocal_ ? p.local() : p.server()) & mask;
    while ((*table)[i] != 0) i = (i + 1) & mask;
    (*table)[i] = position + 1;
  }
}

// Capacity is the smallest power of two that is at least 64 and at least four times the pair
// count. For example, 100 pairs give 512 slots. The method is const so const look-ups can build
// the index on demand.
void HistoryStore::buildIndex() const {
  size_t capacity = 64;
  while (capacity < 4 * pairs_.size()) capacity *= 2;  // at most half full until it is made again
  byLocal_.assign(capacity, 0);
  byServer_.assign(capacity, 0);
  for (size_t i = 0; i < pairs_.size(); ++i) indexPair(static_cast<uint32_t>(i));
  indexed_ = true;
}

// Probes from the key's hash up to the first empty slot and calls f for each exact match. Matches
// arrive in table order, not stored order, which is why firstWith takes the minimum and allWith
// sorts.
template <typename F>
void HistoryStore::eachWith(bool byServer, std::string_view key, F&& f) const {
  if (!indexed_) buildIndex();
  const std::vector<uint32_t>& table = byServer ? byServer_ : byLocal_;
  const size_t mask = table.size() - 1;
  for (size_t i = std::hash<std::string_view>()(key) & mask; table[i] != 0; i = (i + 1) & mask) {
    const uint32_t position = table[i] - 1;
    const StoredPair& p = pairs_[position];
    if ((byServer ? p.server() : p.local()) == key) f(position);
  }
}

// Returns the earliest stored pair that matches and satisfies pred, or nullptr. The const_cast
// lets the non-const callers change the pair they find.
template <typename P>
StoredPair* HistoryStore::firstWith(bool byServer, std::string_view key, P&& pred) const {
  uint32_t best = UINT32_MAX;
  eachWith(byServer, key, [&](uint32_t position) {
    if (position < best && pred(pairs_[position])) best = position;
  });
  return best == UINT32_MAX ? nullptr : const_cast<StoredPair*>(&pairs_[best]);
}

// Positions are sorted so that callers walk matching pairs in the order they were stored.
template <typename P>
std::vector<uint32_t> HistoryStore::allWith(bool byServer, std::string_view key, P&& pred) const {
  std::vector<uint32_t> out;
  eachWith(byServer, key, [&](uint32_t position) {
    if (pred(pairs_[position])) out.push_back(position);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<HistoryPair> HistoryStore::pairs() const {
  std::vector<HistoryPair> out;
  out.reserve(pairs_.size());
  for (const StoredPair& p : pairs_) out.push_back(p.value());
  return out;
}

// The pair texts key0, key1 … of a section, up to count. The texts are written from 0 without gaps, so the
// first missing one ends them: a damaged count of a million costs one look-up, not a million.
void HistoryStore::readPairs(const std::string& section, const char* countKey, const char* key, bool skipHeld) {
  // The count is clamped to 0..kMaxStoredPairs, so a negative or damaged value reads as no pairs
  // or as the maximum.
  const int32_t count = std::clamp(getInt(storage_.get(), section, countKey), 0, kMaxStoredPairs);
  // One set of the local identifiers held, not a walk of the pairs per pair read: after an interrupted first
  // upload both lists can hold hundreds of thousands. Made when the first pair is read (the views are of the
  // text blocks, which never move).
  std::unordered_set<std::string_view> held;
  bool heldMade = false;
  for (int32_t i = 0; i < count; ++i) {
    std::string name = key + std::to_string(i);
    char* text = nullptr;
    int32_t length = 0;
    // A missing text ends the read. An unreadable one, below, is only skipped.
    if (FAILED(storage_->GetText(section.c_str(), name.c_str(), &text, &length)) || !text) break;
    std::unique_ptr<char, void (*)(void*)> owned(text, com::taskFree);
    PairText pair;
    // At most 1024 characters are parsed, and a negative length gives an empty view that fails to
    // parse.
    if (!parsePair(std::string_view(text, std::clamp<int32_t>(length, 0, 1024)), pair)) continue;
    if (skipHeld) {
      if (!heldMade) {
        // Room is reserved for the pairs already held plus the texts still to read.
        held.reserve(pairs_.size() + static_cast<size_t>(count - i));
        for (const StoredPair& p : pairs_) held.insert(p.local());
        heldMade = true;
      }
      // With skipHeld, a local identifier already held keeps its first pair, whether it came from
      // the main history or from an earlier applied text.
      if (held.count(pair.local)) continue;
    }
    StoredPair* kept = push(pair.kind, pair.serverStatus, kUntouched, pair.local, pair.server, pair.date);
    // The set takes the view of the kept copy, not pair.local: pair.local points into text, which
    // owned frees at the end of this iteration.
    if (skipHeld) held.insert(kept->local());
    // Only main-history pairs remember their slot and status. If an unreadable text was skipped,
    // the slot i+1 no longer matches the pair's position, so save rewrites that pair into its new
    // slot.
    if (section == sectionName(section_)) {
      kept->storedAt = static_cast<uint32_t>(i) + 1;
      kept->storedStatus = static_cast<int8_t>(pair.serverStatus);
    }
  }
}

// The order of these steps matters. The main history is read first, and the applied pairs are then
// read with skipHeld so the main history wins on the same local identifier. appliedCount_ is taken
// from the stored counter, not from the pairs kept, so recordApplied appends after every existing
// slot.
void HistoryStore::load() {
  pairs_.clear();
  dropIndex();
  texts_.clear();
  std::string section(sectionName(section_));
  if (!storage_ || section.empty()) return;
  clientNumber_ = getInt(storage_.get(), section, "LAST_CACN");
  serverNumber_ = getInt(storage_.get(), section, "LAST_SACN");
  readPairs(section, "ID_PAIRS", "HistoryInfo", false);
  // Identifiers the service gave to records it applied after the last saved history (a run that ended before
  // its commit): without them those records would come back under new identifiers and be added again.
  const std::string applied = appliedSectionName(section_);
  readPairs(applied, "PAIRS", "Pair", true);
  appliedCount_ = std::clamp(getInt(storage_.get(), applied, "PAIRS"), 0, kMaxStoredPairs);
  loadSentChanges(section);
}

// "<number>,<server id>" or "-,<server id>" lines; a line that cannot be read is skipped.
void HistoryStore::loadSentChanges(const std::string& section) {
  // Memory now matches storage, so nothing is dirty, even when the read below fails.
  sent_.clear();
  sentDirty_ = false;
  char* text = nullptr;
  int32_t length = 0;
  if (FAILED(storage_->GetText(section.c_str(), kSentChangesKey, &text, &length)) || !text) return;
  std::unique_ptr<char, void (*)(void*)> owned(text, com::taskFree);
  // A negative length reads as empty text.
  std::string_view rest(text, static_cast<size_t>(std::max<int32_t>(length, 0)));
  while (!rest.empty() && sent_.size() < static_cast<size_t>(kMaxStoredPairs)) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Consumes the line and its newline. A final line without a newline takes the rest of the
    // text.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    SentChange change;
    const std::string_view number = line.substr(0, comma);
    // "-" marks a deletion, whose number is not parsed.
    change.deleted = number == "-";
    if (!change.deleted && !parseInt(number, change.number)) continue;
    const std::string_view server = line.substr(comma + 1);
    if (!isStorableId(server)) continue;
    change.server = server;
    sent_.push_back(std::move(change));
  }
}

// Deletions are kept with number 0. An unstorable identifier, or a list already at
// kMaxStoredPairs, drops the note without error.
void HistoryStore::noteSentChange(bool deleted, int32_t number, std::string_view server) {
  if (!isStorableId(server) || sent_.size() >= static_cast<size_t>(kMaxStoredPairs)) return;
  sent_.push_back(SentChange{deleted, deleted ? 0 : number, std::string(server)});
  sentDirty_ = true;
}

// The list is marked dirty only when it held something, so clearing an empty list causes no write
// at save.
void HistoryStore::clearSentChanges() {
  if (sent_.empty()) return;
  sent_.clear();
  sent_.shrink_to_fit();
  sentDirty_ = true;
}

namespace {
// Uses the stored line layout. For example, (false, 42, "S") gives "42,S", and any deletion of "S"
// gives "-,S" whatever its number.
std::string sentKey(bool deleted, int32_t number, std::string_view server) {
  std::string key = deleted ? std::string("-") : std::to_string(number);
  key += ',';
  key += server;
  return key;
}
}  // namespace

// Marks fetched items that echo this client's own changes as kNone and returns how many were
// marked. For example, with "42,S" sent, a fetched change of S numbered 42 is dropped, but one
// numbered 43 is kept.
size_t HistoryStore::dropSentChanges(model::CCAPItemList& fetched) const {
  if (sent_.empty()) return 0;
  std::unordered_set<std::string> sent;
  sent.reserve(sent_.size());
  for (const SentChange& c : sent_) sent.insert(sentKey(c.deleted, c.number, c.server));
  size_t dropped = 0;
  for (const auto& item : fetched) {
    const int32_t kind = item->GetKind();
    const char* server = item->GetId(1);
    // Items without a server identifier, and kinds other than add, change and delete, are never
    // dropped.
    if (!server || !*server) continue;
    if (kind != model::CCAPItem::kAdded && kind != model::CCAPItem::kModified && kind != model::CCAPItem::kDeleted) {
      continue;
    }
    // A record changed since this client's change carries another number: it is taken as usual. A series and
    // the exceptions the service stamped with the series' change share that change's number.
    if (!sent.count(sentKey(kind == model::CCAPItem::kDeleted, item->GetNumber(1), server))) continue;
    item->SetKind(model::CCAPItem::kNone);
    ++dropped;
  }
  return dropped;
}

// Appends the added pairs to the applied section under Pair<appliedCount_>, Pair<appliedCount_+1>
// and so on, up to kMaxStoredPairs. The counter is written once after the loop.
void HistoryStore::recordApplied(const std::vector<HistoryPair>& added) {
  const std::string section = appliedSectionName(section_);
  if (!storage_ || section.empty() || added.empty()) return;
  for (const HistoryPair& p : added) {
    if (appliedCount_ >= kMaxStoredPairs) break;
    const std::string text = pairText(p.kind, p.serverStatus, p.local, p.server, p.date);
    const std::string key = "Pair" + std::to_string(appliedCount_++);
    storage_->SetText(section.c_str(), key.c_str(), text.c_str(), static_cast<int32_t>(text.size()));
  }
  storage_->SetInt(section.c_str(), "PAIRS", appliedCount_);
}

// Finished pairs are erased only when tracking_ is set. Erasing shifts positions, so the index
// goes with them.
void HistoryStore::save() {
  if (tracking_) {
    // Pairs the connector deleted, and pairs the server deleted that nobody touched since, are finished.
    std::erase_if(pairs_, [](const StoredPair& p) {
      return p.clientStatus == kDeleted || (p.serverStatus == kDeleted && p.clientStatus == kUntouched);
    });
    dropIndex();
    tracking_ = false;
  }
  std::string section(sectionName(section_));
  if (!storage_ || section.empty()) return;
  storage_->SetInt(section.c_str(), "LAST_CACN", clientNumber_);
  storage_->SetInt(section.c_str(), "LAST_SACN", serverNumber_);
  // Pairs are written to HistoryInfo0, HistoryInfo1 and so on in stored order. Older slots past
  // the new count stay in storage, but ID_PAIRS bounds what readPairs reads.
  int32_t n = 0;
  for (StoredPair& p : pairs_) {
    const auto at = static_cast<uint32_t>(n++);
    // A run without changes rewrites nothing: the texts that hold their pairs as they are stay.
    if (p.storedAt == at + 1 && p.storedStatus == p.serverStatus) continue;
    std::string text = pairText(p.kind, p.serverStatus, p.local(), p.server(), p.date());
    std::string key = "HistoryInfo" + std::to_string(at);
    const bool written = SUCCEEDED(storage_->SetText(section.c_str(), key.c_str(), text.c_str(), static_cast<int32_t>(text.size())));
    // A failed write leaves the pair unmarked, so the next save tries it again.
    p.storedAt = written ? at + 1 : 0;
    p.storedStatus = static_cast<int8_t>(p.serverStatus);
  }
  storage_->SetInt(section.c_str(), "ID_PAIRS", n);
  // An empty list is written as empty text. The dirty flag is cleared only after a successful
  // write, so a failed one is retried at the next save.
  if (sentDirty_) {
    std::string text;
    for (const SentChange& c : sent_) {
      if (!text.empty()) text += '\n';
      text += sentKey(c.deleted, c.number, c.server);
    }
    if (text.size() <= static_cast<size_t>(INT32_MAX) &&
        SUCCEEDED(
            storage_->SetText(section.c_str(), kSentChangesKey, text.c_str(), static_cast<int32_t>(text.size())))) {
      sentDirty_ = false;
    }
  }
}

// Zero numbers make the next fetch start from the beginning.
void HistoryStore::reset() {
  clientNumber_ = 0;
  serverNumber_ = 0;
  // A fetch from 0 lists every record the service holds, and the engine reading it whole must see them all.
  clearSentChanges();
  // What the service applied stays known: a reset re-reads everything, but those ids are facts. They are read
  // back from the storage, which has them at once, rather than held twice in memory.
  pairs_.clear();
  // Nothing is held after the clear, so skipHeld is not needed. The pairs come from the applied
  // section and so are not marked as stored, which means the next save writes them into the main
  // history.
  dropIndex();
  texts_.clear();
  const std::string applied = appliedSectionName(section_);
  if (storage_ && !applied.empty()) readPairs(applied, "PAIRS", "Pair", false);
}

// Sets both statuses of every pair to kUntouched.
void HistoryStore::markUntouched() {
  for (StoredPair& p : pairs_) p.serverStatus = p.clientStatus = kUntouched;
}

// Returns the earliest pair's non-empty server identifier. An identifier with no such pair maps to
// itself.
std::string HistoryStore::serverIdOf(std::string_view local, bool includeInstances) const {
  const StoredPair* p = firstWith(false, local, [&](const StoredPair& q) {
    return q.serverSize && (includeInstances || q.kind != kInstancePair);
  });
  return std::string(p ? p->server() : local);
}

// The reverse look-up. A server identifier no pair holds is returned unchanged as the local one.
std::string HistoryStore::localIdOf(std::string_view server, bool includeInstances) const {
  const StoredPair* p =
      firstWith(true, server, [&](const StoredPair& q) { return includeInstances || q.kind != kInstancePair; });
  return std::string(p ? p->local() : server);
}

// Considers series pairs only, falling back to the server identifier like localIdOf.
std::string HistoryStore::seriesLocalIdOf(std::string_view server) const {
  const StoredPair* p = firstWith(true, server, [](const StoredPair& q) { return q.kind == kSeriesPair; });
  return std::string(p ? p->local() : server);
}

namespace {
platform::Error unstorable(std::string_view local, std::string_view server) {
  return platform::Error(platform::errc::kBadFormat, "sync history: the identifier pair '" + std::string(local) +
                                                         "' / '" + std::string(server) +
                                                         "' cannot be stored (empty, over 63 bytes, or a comma)");
}
}  // namespace

// Does not check for an existing pair with the same local identifier. A second add stores another
// pair, and look-ups keep returning the earliest one.
platform::Result<void> HistoryStore::addPlain(std::string_view local, std::string_view server) {
  if (!isStorableId(local) || !isStorableId(server)) return unstorable(local, server);
  push(kPlainPair, kAdded, kUntouched, local, server, "");
  return platform::success();
}

// An existing series pair for the server is only marked kModified, and local is then ignored. That
// check comes before validation, so it succeeds even for an unstorable local identifier.
platform::Result<void> HistoryStore::addSeries(std::string_view local, std::string_view server) {
  if (StoredPair* p = firstWith(true, server, [](const StoredPair& q) { return q.kind == kSeriesPair; })) {
    p->serverStatus = kModified;
    return platform::success();
  }
  if (!isStorableId(local) || !isStorableId(server)) return unstorable(local, server);
  push(kSeriesPair, kAdded, kUntouched, local, server, "");
  return platform::success();
}

// The pair starts kUntouched, so callers set its status through the returned pointer. The pointer
// stays valid only until pairs_ next grows or loses a pair.
platform::Result<StoredPair*> HistoryStore::addInstance(std::string_view local, std::string_view server,
                                                        std::string_view date) {
  if (!isStorableId(local) || !isStorableId(server)) return unstorable(local, server);
  return push(kInstancePair, kUntouched, kUntouched, local, server, date.substr(0, 8));
}

// Removes only the earliest pair for the local identifier. The erase shifts later pairs, so
// pointers held to them afterwards point elsewhere.
void HistoryStore::remove(std::string_view local) {
  uint32_t first = UINT32_MAX;
  eachWith(false, local, [&](uint32_t position) { first = std::min(first, position); });
  if (first == UINT32_MAX) return;
  pairs_.erase(pairs_.begin() + first);
  dropIndex();
}

StoredPair* HistoryStore::byLocal(std::string_view local) {
  return firstWith(false, local, [](const StoredPair&) { return true; });
}

StoredPair* HistoryStore::seriesOrPlainByServer(std::string_view server) {
  return firstWith(true, server, [](const StoredPair& q) { return q.kind != kInstancePair; });
}

// Pointers come in stored order and are valid until the next push or remove changes pairs_.
std::vector<StoredPair*> HistoryStore::instancesOf(std::string_view server, bool untouchedOnly) {
  std::vector<StoredPair*> out;
  for (uint32_t position : allWith(true, server, [&](const StoredPair& q) {
         return q.kind == kInstancePair && (!untouchedOnly || q.serverStatus == kUntouched);
       })) {
    out.push_back(&pairs_[position]);
  }
  return out;
}

bool HistoryStore::isSeries(std::string_view local) {
  StoredPair* p = byLocal(local);
  return p && p->kind == kSeriesPair;
}

bool HistoryStore::isInstance(std::string_view local) {
  StoredPair* p = byLocal(local);
  return p && p->kind == kInstancePair;
}

// An instance pair shares its series' server identifier, so the series is found through the
// instance. Returns kNoPair when either pair is missing.
int32_t HistoryStore::seriesStatusOf(std::string_view instanceLocal, bool client) {
  StoredPair* instance = byLocal(instanceLocal);
  if (!instance) return kNoPair;
  StoredPair* series = seriesOrPlainByServer(instance->server());
  if (!series) return kNoPair;
  return client ? series->clientStatus : series->serverStatus;
}

// Joins the dates of the server's instances that this client has not deleted, with commas and in
// stored order. For example, two kept instances dated A and B give "A,B".
std::string HistoryStore::instanceDates(std::string_view server) const {
  std::string joined;
  for (uint32_t position : allWith(true, server, [](const StoredPair& q) {
         return q.kind == kInstancePair && q.clientStatus != kDeleted;
       })) {
    if (!joined.empty()) joined += ",";
    joined += pairs_[position].date();
  }
  return joined;
}

namespace {

// The deletion carries the server identifier in slot 1 and the local one in slot 0. A failed set
// is reported as kHrServiceMissing.
HRESULT queueDeletion(model::CCAPItemList& deletions, const std::string& local, const std::string& server) {
  auto item = std::make_unique<model::CCAPItem>(model::CCAPItem::kDeleted);
  if (!item->SetId(1, server) || !item->SetId(0, local)) return connectors::kHrServiceMissing;
  deletions.Append(std::move(item));
  return S_OK;
}

// Stops at the first failure, and instances queued before it stay marked kDeleted.
HRESULT deleteInstances(HistoryStore& history, model::CCAPItemList& deletions, const std::string& server,
                        bool untouchedOnly) {
  for (StoredPair* p : history.instancesOf(server, untouchedOnly)) {
    if (HRESULT hr = queueDeletion(deletions, std::string(p->local()), server); FAILED(hr)) return hr;
    p->serverStatus = kDeleted;
  }
  return S_OK;
}

// The date part of DTSTART, up to the 'T'. A value with no 'T' is returned whole, and a missing
// DTSTART gives "".
std::string dateOf(const model::CCAPItem& item) {
  const model::CCAPProperty* start = item.FindProperty("DTSTART");
  if (!start) return "";
  const std::string& v = start->GetValue();
  return v.substr(0, v.find('T'));
}

}  // namespace

// The set holds views into the fetched items' identifiers, so fetched must outlive the call to
// queueVanished.
HRESULT HistoryStore::queueVanishedSentRecords(const model::CCAPItemList& fetched, int32_t since,
                                               model::CCAPItemList& deletions) {
  if (sent_.empty()) return S_OK;
  try {
    std::unordered_set<std::string_view> listed;
    for (const auto& item : fetched) {
      if (item->GetId(1)) listed.insert(item->GetId(1));
    }
    return queueVanished([&](std::string_view server) { return listed.count(server) != 0; }, since, deletions);
  } catch (const std::bad_alloc&) {
    return connectors::kHrBufferTooSmall;
  }
}

HRESULT HistoryStore::queueVanished(const std::function<bool(std::string_view)>& listed, int32_t since,
                                    model::CCAPItemList& deletions) {
  try {
    // The sum is done in 64 bits so that a since near INT32_MAX cannot overflow. For example, with
    // since 100 the window is 105, and a sent change numbered 106 that the fetch does not list is
    // taken as vanished.
    const int64_t window = int64_t{since} + 5;  // a fetch drops changes numbered up to since + 5
    for (const SentChange& c : sent_) {
      if (c.deleted || c.number <= window || listed(c.server)) continue;
      StoredPair* p = seriesOrPlainByServer(c.server);
      // A record already marked kDeleted is skipped, so several sent changes naming one server
      // identifier queue a single deletion.
      if (!p || p->serverStatus == kDeleted) continue;
      const std::string local(p->local());
      p->serverStatus = kDeleted;
      if (HRESULT hr = queueDeletion(deletions, local, c.server); FAILED(hr)) return hr;
      if (section_ == model::kSectionAppointments) {
        if (HRESULT hr = deleteInstances(*this, deletions, c.server, false); FAILED(hr)) return hr;
      }
    }
  } catch (const std::bad_alloc&) {
    return connectors::kHrBufferTooSmall;
  }
  return S_OK;
}

namespace {

// One fetched item's local identifier and pairs (see assignLocalIds); a changed series is noted in
// changedSeries for the deletions after the whole fetch.
HRESULT assignLocalId(HistoryStore& history, bool calendar, model::CCAPItem& item, model::CCAPItemList& deletions,
                      const std::function<std::string()>& newId, std::vector<std::string>& changedSeries) {
  const int32_t kind = item.GetKind();
  if (kind == model::CCAPItem::kNone) return S_OK;  // this client's own change, come back
  const std::string server = item.GetId(1) ? item.GetId(1) : "";
  // An exception takes the identifier of an untouched instance on the same date, which becomes
  // kModified. Only untouched instances are searched, so two exceptions on one date in a fetch get
  // different identifiers. Otherwise a new identifier and an instance pair marked kAdded are made.
  // If that pair cannot be stored, the item still gets the new identifier.
  if (calendar && item.IsException()) {
    std::string date = dateOf(item);
    std::string local;
    for (StoredPair* p : history.instancesOf(server, true)) {
      if (p->date() == std::string_view(date).substr(0, 8)) {
        p->serverStatus = kModified;
        local = p->local();
        break;
      }
    }
    if (local.empty()) {
      local = newId();
      auto added = history.addInstance(local, server, date);
      if (added.ok()) (*added)->serverStatus = kAdded;
    }
    item.SetId(0, local);
    return S_OK;
  }
  // A series keeps its stored local identifier, or its server identifier when none is stored.
  // addSeries either marks the existing pair kModified or stores a new one, and its refusal is
  // ignored. A deleted series takes its instances with it at once, while a changed one waits for
  // the end of the fetch.
  if (calendar && item.HasRecurrence()) {
    std::string local = history.seriesLocalIdOf(server);
    item.SetId(0, local);
    (void)history.addSeries(local, server);
    if (kind == model::CCAPItem::kModified) {
      changedSeries.push_back(server);
    } else if (kind == model::CCAPItem::kDeleted) {
      if (HRESULT hr = deleteInstances(history, deletions, server, false); FAILED(hr)) return hr;
    }
    return S_OK;
  }
  // The pair's server status takes the item's kind value.
  std::string local = history.localIdOf(server, false);
  item.SetId(0, local);
  if (StoredPair* p = history.byLocal(local)) p->serverStatus = kind;
  // Deleting a calendar record that is not flagged as recurring still deletes any instances filed
  // under its server identifier.
  if (calendar && kind == model::CCAPItem::kDeleted) {
    if (HRESULT hr = deleteInstances(history, deletions, server, false); FAILED(hr)) return hr;
  }
  return S_OK;
}

// Series reported changed: their exceptions that the whole fetch did not report are deleted after it, so that
// the result does not depend on whether the service lists a series before or after its exceptions.
HRESULT deleteUnreportedExceptions(HistoryStore& history, model::CCAPItemList& deletions,
                                   const std::vector<std::string>& changedSeries) {
  // untouchedOnly is true: exceptions matched during the fetch were set kModified or kAdded, so
  // only the unreported ones are still kUntouched.
  for (const std::string& server : changedSeries) {
    if (HRESULT hr = deleteInstances(history, deletions, server, true); FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

// Runs over a whole fetched list. FetchPass runs the same steps one item at a time and also drops
// echoed own changes and queues vanished ones.
HRESULT assignLocalIds(HistoryStore& history, int32_t section, model::CCAPItemList& fetched,
                       model::CCAPItemList& deletions, const std::function<std::string()>& newId) {
  const bool calendar = section == model::kSectionAppointments;
  std::vector<std::string> changedSeries;
  try {
    for (const auto& item : fetched) {
      if (HRESULT hr = assignLocalId(history, calendar, *item, deletions, newId, changedSeries); FAILED(hr)) return hr;
    }
    return deleteUnreportedExceptions(history, deletions, changedSeries);
  } catch (const std::bad_alloc&) {
    return connectors::kHrBufferTooSmall;
  }
}

// The sent changes are copied into sets at construction, so changes noted later are not seen by
// this pass. Call take for each fetched item, then finish once.
FetchPass::FetchPass(HistoryStore& history, int32_t onlineSection, int32_t since, model::CCAPItemList& deletions,
                     std::function<std::string()> newId)
    : history_(history), section_(onlineSection), since_(since), deletions_(deletions), newId_(std::move(newId)) {
  for (const HistoryStore::SentChange& c : history_.sent_) {
    sentKeys_.insert(sentKey(c.deleted, c.number, c.server));
    sentServers_.insert(c.server);
  }
}

// Only server identifiers in the sent list are remembered as listed, because they are the only
// ones queueVanished asks about. Copies are kept, so items need not outlive the pass. An item
// marked kNone here is then returned from assignLocalId at once.
HRESULT FetchPass::take(model::CCAPItem& item) {
  try {
    const char* server = item.GetId(1);
    if (server != nullptr && *server && sentServers_.count(server)) {
      listed_.insert(server);
      const int32_t kind = item.GetKind();
      // As dropSentChanges: the same server id with the number the service gave this client's change.
      if ((kind == model::CCAPItem::kAdded || kind == model::CCAPItem::kModified ||
           kind == model::CCAPItem::kDeleted) &&
          sentKeys_.count(sentKey(kind == model::CCAPItem::kDeleted, item.GetNumber(1), server))) {
        item.SetKind(model::CCAPItem::kNone);
      }
    }
    return assignLocalId(history_, section_ == model::kSectionAppointments, item, deletions_, newId_, changedSeries_);
  } catch (const std::bad_alloc&) {
    return connectors::kHrBufferTooSmall;
  }
}

// Unreported exceptions are deleted first and vanished sent records after. queueVanished handles
// its own allocation failure.
HRESULT FetchPass::finish() {
  try {
    if (HRESULT hr = deleteUnreportedExceptions(history_, deletions_, changedSeries_); FAILED(hr)) return hr;
  } catch (const std::bad_alloc&) {
    return connectors::kHrBufferTooSmall;
  }
  if (history_.sent_.empty()) return S_OK;
  return history_.queueVanished([&](std::string_view server) { return listed_.count(std::string(server)) != 0; },
                                since_, deletions_);
}

void prepareForSend(HistoryStore& history, int32_t section, model::CCAPItemList& put) {
  for (const auto& item : put) {
    // An add carries a new identifier, which no pair holds: only changes and deletions look theirs up (a look-up
    // walks the pairs, and a first upload sent a request at a time would otherwise walk them once per add).
    if (item->GetKind() == model::CCAPItem::kAdded) continue;
    // An item with no local identifier looks up "". A found pair's client status takes the item's
    // kind.
    if (StoredPair* p = history.byLocal(item->GetId(0) ? item->GetId(0) : "")) p->clientStatus = item->GetKind();
  }
  if (section == model::kSectionAppointments) {
    // The count is taken before the loop because rewrites are appended to put. Only the items
    // queued at this point are visited.
    const size_t queued = put.GetCount();
    std::vector<model::CCAPItem*> items;
    for (const auto& item : put) items.push_back(item.get());
    for (size_t i = 0; i < queued; ++i) {
      model::CCAPItem* item = items[i];
      const std::string local = item->GetId(0) ? item->GetId(0) : "";
      const int32_t kind = item->GetKind();
      if (history.isInstance(local)) {
        StoredPair* instance = history.byLocal(local);
        // Copied before anything changes the history: history.remove below erases this pair and
        // shifts the rest, so instance must not be used after it.
        const std::string seriesServer(instance->server());
        item->SetException(true);
        item->SetBaseId(instance->date());
        const int32_t cs = history.seriesStatusOf(local, true);
        const int32_t ss = history.seriesStatusOf(local, false);
        bool seriesNeedsModify = false;
        // If this client deleted the series, the exception goes as a new record, which is flagged
        // as an exception and has its server identifier cleared. If the service deleted the
        // series, it goes as a plain new record and its instance pair is dropped. If the series is
        // untouched, the series is rewritten as well. A series this client changed is already
        // being sent, so nothing more is needed.
        if (kind == model::CCAPItem::kModified) {
          if (cs == kDeleted) {
            item->SetKind(model::CCAPItem::kAdded);
            item->SetId(1, "");
          } else if (ss == kDeleted) {
            item->SetKind(model::CCAPItem::kAdded);
            item->SetId(1, "");
            item->SetException(false);
            item->SetBaseId("");
            history.remove(local);
          } else if (cs == kUntouched) {
            seriesNeedsModify = true;
          }
        } else if (kind == model::CCAPItem::kDeleted) {
          // The exception's own deletion is not sent. The series is rewritten instead, unless this
          // client already changed it or the service deleted it.
          item->SetKind(model::CCAPItem::kNone);
          seriesNeedsModify = cs == kUntouched && ss != kDeleted;
        } else if (kind == model::CCAPItem::kAdded) {
          // An added item under an instance's local identifier is sent as a plain new record, and
          // its instance pair is dropped.
          history.remove(local);
          item->SetException(false);
          item->SetBaseId("");
        }
        if (seriesNeedsModify) {
          if (StoredPair* series = history.seriesOrPlainByServer(seriesServer)) {
            auto rewrite = std::make_unique<model::CCAPItem>(model::CCAPItem::kModified);
            rewrite->SetId(1, series->server());
            rewrite->SetId(0, series->local());
            rewrite->SetHasRecurrence(true);
            // The rewrite's RDATE is the whole list of exceptions the series keeps. When their dates do not
            // fit the base id, no rewrite goes: a list cut short or left empty would make the service drop
            // exceptions the user kept. The exception's own change is still sent.
            if (rewrite->SetBaseId(history.instanceDates(seriesServer))) {
              series->clientStatus = kModified;  // one rewrite per series
              put.Append(std::move(rewrite));
            }
          }
        }
      } else if (history.isSeries(local)) {
        StoredPair* series = history.byLocal(local);
        item->SetHasRecurrence(true);
        if (kind == model::CCAPItem::kDeleted) {
          // The series goes with its exceptions: no records are added in their place, and their pairs are
          // dropped at the save.
          for (StoredPair* p : history.instancesOf(series->server(), false)) p->clientStatus = kDeleted;
        }
        item->SetBaseId(history.instanceDates(series->server()));
      }
    }
  }
  // Every queued item, including appended rewrites and items set to kNone, gets the next client
  // number. For example, number 10 and three items give 11, 12 and 13, and 13 is stored.
  int32_t number = history.clientNumber();
  for (const auto& item : put) item->SetNumber(0, ++number);
  history.setClientNumber(number);
}

// An add the service did not answer has an empty server identifier, so addPlain or addSeries
// refuses it. Only the first refusal's text is returned, and the accepted adds are still recorded.
platform::Result<void> recordSent(HistoryStore& history, const model::CCAPItemList& put) {
  std::string refused;
  std::vector<HistoryPair> applied;
  for (const auto& item : put) {
    const int32_t kind = item->GetKind();
    std::string server = item->GetId(1) ? item->GetId(1) : "";
    // The server number of a sent change stays -1 until the service answers it.
    const bool answered = item->GetNumber(1) >= 0 && !server.empty();
    if (answered && kind == model::CCAPItem::kDeleted) {
      history.noteSentChange(true, 0, server);
    } else if (answered && (kind == model::CCAPItem::kAdded || kind == model::CCAPItem::kModified)) {
      history.noteSentChange(false, item->GetNumber(1), server);
    }
    if (kind != model::CCAPItem::kAdded) continue;
    std::string local = item->GetId(0) ? item->GetId(0) : "";
    const bool series = item->HasRecurrence();
    // An add with recurrence becomes a series pair, and any other add becomes a plain pair.
    auto added = series ? history.addSeries(local, server) : history.addPlain(local, server);
    if (!added.ok()) {
      if (refused.empty()) refused = added.error().text();
      continue;
    }
    HistoryPair p;
    p.kind = series ? kSeriesPair : kPlainPair;
    p.serverStatus = kUntouched;
    p.local = local;
    p.server = server;
    applied.push_back(std::move(p));
  }
  // The service has these records now, whatever becomes of this run.
  history.recordApplied(applied);
  if (!refused.empty()) return platform::Error(platform::errc::kBadFormat, refused);
  return platform::success();
}

}  // namespace online
