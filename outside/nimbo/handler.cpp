#include "outside/nimbo/handler.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace outside::nimbo {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

constexpr uint8_t kOk = 0;
constexpr uint8_t kRefused = 1;
constexpr uint8_t kResync = 28;
constexpr uint8_t kNewInstance = 39;
constexpr uint8_t kUnknownId = 2;

// Faults in the pages of out's spare room from its end to `ahead` bytes past it (at most to its capacity) in one
// call: a section of thousands of records fills megabytes of fresh memory, and faulted in a page at a time (one
// trap each, dear on a virtual machine) they would take longer than the records' copying. Nothing changes when
// the system cannot (an older kernel): the pages are then faulted in as they are written.
// Advises out's reserved room as huge pages where the kernel gives them on request ("madvise"): a large reply
// then faults in 2 MB at a time instead of 4 KB (a fault each, dear on a virtual machine).
void adviseHugePages(std::string& out) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<uintptr_t>(out.data()) + kHuge - 1) & ~(kHuge - 1);
  const auto to = reinterpret_cast<uintptr_t>(out.data() + out.capacity()) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)out;
#endif
}

void populateAhead(std::string& out, size_t ahead) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const auto from = (reinterpret_cast<uintptr_t>(out.data() + out.size()) + kPage - 1) & ~(kPage - 1);
  const auto to = reinterpret_cast<uintptr_t>(out.data() + std::min(out.capacity(), out.size() + ahead)) & ~(kPage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)out;
  (void)ahead;
#endif
}

// Sections kept in memory between fetches take at most this much in all; a larger one is read for each fetch.
constexpr size_t kKeptBytes = size_t{128} << 20;
// The room reserved for a section's records when nothing bounds it lower (address space only).
constexpr size_t kReserveCap = size_t{1} << 32;

struct LiveSection {
  std::shared_ptr<const std::string> records;
  size_t count = 0;
};

// The records a fetch from nothing answers with for user's class cls (every live item as an Add), kept by the
// store's connection between fetches: while no item changed (the items' stamp) they are sent again as they are,
// without reading the store. Built, they stop once past `room` bytes (the fetch is then refused, and nothing is
// kept); a section within room but past the kept bound is sent and not kept.
Result<LiveSection> liveSection(Fixture& fx, const std::string& user, int cls, size_t room) {
  ASSIGN_OR_RETURN(std::string position, fx.settings().get(kSettingFetchSeries, "first"));
  ASSIGN_OR_RETURN(int64_t stamp, fx.itemsStamp());
  auto& kept = fx.keptSections();
  for (const Fixture::KeptSection& k : kept) {
    if (k.user == user && k.cls == cls && k.seriesPosition == position && k.stamp == stamp) {
      return LiveSection{k.records, k.count};
    }
  }
  // Reserved once, as far as room lets it grow: grown record by record, a large section would be copied again at
  // every doubling (and its fresh pages faulted in each time), and sizing it first would read every record twice.
  // The reservation is address space only: its pages are faulted in a quarter megabyte at a time as the records
  // reach them (the first quarter megabyte a page at a time, for the small sections), so it holds at most that
  // much more than the records. Without the address space the records grow as they are written.
  constexpr size_t kPopulateFrom = 256 * 1024;
  constexpr size_t kPopulateStep = 256 * 1024;
  auto records = std::make_shared<std::string>();
  try {
    records->reserve(std::min(room, kReserveCap));
    adviseHugePages(*records);
  } catch (const std::bad_alloc&) {
  }
  size_t populateAt = kPopulateFrom;
  bool over = false;
  ASSIGN_OR_RETURN(size_t count, fx.forEachChangeSince(user, cls, 0, [&](const Fixture::Change& c) {
    if (records->size() >= populateAt) {
      populateAhead(*records, kPopulateStep);
      populateAt = records->size() + kPopulateStep;
    }
    wire::writeRecord(*records, c.deleted ? wire::kDelete : wire::kAdd, static_cast<int32_t>(c.cn), c.serverId,
                      c.record);
    over = records->size() > room;
    return !over;
  }));
  if (over || records->size() > kKeptBytes) return LiveSection{std::move(records), count};
  // The kept sections stay within their bound: the oldest go first.
  size_t total = records->size();
  for (const Fixture::KeptSection& k : kept) total += k.records->size();
  while (!kept.empty() && total > kKeptBytes) {
    total -= kept.front().records->size();
    kept.erase(kept.begin());
  }
  std::erase_if(kept, [&](const Fixture::KeptSection& k) { return k.user == user && k.cls == cls; });
  kept.push_back(Fixture::KeptSection{user, cls, position, stamp, count, records});
  return LiveSection{std::move(records), count};
}

// The class byte of a one-byte class string, or 0 when it is not a class 1-5.
int classOf(const std::string& code) {
  if (code.size() != 1) return 0;
  int c = static_cast<uint8_t>(code[0]);
  return c >= 1 && c <= 5 ? c : 0;
}

constexpr const char* kExceptFlagProperty = "N-EXCEPTFLAG";
constexpr const char* kBaseIdProperty = "N-BASEID";

// The marks that tie a client's appointment to a series: N-EXCEPTFLAG (its value is the occurrence's date) and
// N-BASEID (the series' server id).
struct Marks {
  bool exception = false;
  std::string instance;  // the first 8 characters of N-EXCEPTFLAG's value
  std::string baseId;
};

Marks marksOf(const std::vector<Pair>& pairs) {
  Marks m;
  for (const Pair& p : pairs) {
    if (p.name == kExceptFlagProperty) {
      m.exception = true;
      m.instance = p.value.substr(0, 8);
    } else if (p.name == kBaseIdProperty) {
      m.baseId = p.value;
    }
  }
  return m;
}

class Session {
 public:
  Session(Fixture& fx, std::string_view socketUser, size_t replyBudget)
      : fx_(fx), user_(socketUser), budget_(replyBudget) {}

  Result<Answer> run(const std::vector<wire::Message>& messages) {
    if (!user_.empty()) {
      ASSIGN_OR_RETURN(auto pw, fx_.password(user_));
      if (!pw) user_.clear();  // an identity line naming no account authenticates nobody
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      const wire::Message& m = messages[i];
      if (m.op == wire::kClientInstance && m.subOp != 1) {
        ASSIGN_OR_RETURN(bool goOn, clientInstance(m));
        if (!goOn) break;  // after a refusal the rest of the body is ignored
      } else if (m.op == wire::kOfferClientDeltas) {
        size_t end = i + 1;
        while (end < messages.size() && isItem(messages[end].op)) ++end;
        RETURN_IF_ERROR(offer(m, messages, i + 1, end));
        i = end - 1;
      } else if (m.op == wire::kGetServerDeltas) {
        RETURN_IF_ERROR(fetch(m));
      } else if (m.op == wire::kGetServerState || m.op == wire::kResetServerState) {
        int cls = classOf(m.classCode);
        uint32_t number = 0;
        if (!user_.empty() && cls) {
          ASSIGN_OR_RETURN(int64_t cn, fx_.currentCn(user_, cls));
          number = static_cast<uint32_t>(cn);
        }
        wire::writeServerStateStatus(answer_.messages, m.op, user_.empty() || !cls ? kRefused : kOk, m.client,
                                     m.classCode, number);
      } else if (m.op == wire::kDuplicateElimination) {
        wire::writeDuplicateEliminationStatus(answer_.messages, user_.empty() ? kRefused : kOk, m.client,
                                              m.classCode);
      } else if (m.op == wire::kAdvertise) {
        wire::writeReturnStatus(answer_.messages, m.op, kOk);
      } else {
        // Items outside an offer, removal of an instance, status messages, unknown operations.
        wire::writeReturnStatus(answer_.messages, m.op, kRefused);
      }
    }
    return std::move(answer_);
  }

 private:
  static bool isItem(uint8_t op) { return op == wire::kAdd || op == wire::kModify || op == wire::kDelete; }

  Result<std::optional<Action>> take(const char* call, std::string_view subject) {
    ASSIGN_OR_RETURN(auto action, batch_ ? batch_->take(call, subject) : fx_.faults().take(call, subject));
    if (action) answer_.note += std::string(answer_.note.empty() ? "" : " ") + call + ":" + action->text();
    answer_.faulted = answer_.faulted || action.has_value();
    return action;
  }

  // A status fault's value as the status byte.
  static Result<uint8_t> statusOf(const Action& a) {
    ASSIGN_OR_RETURN(int64_t n, a.number());
    return static_cast<uint8_t>(n & 0xff);
  }

  Result<bool> clientInstance(const wire::Message& m) {
    ASSIGN_OR_RETURN(auto pw, fx_.password(m.user));
    uint8_t status = pw && *pw == m.password ? kOk : kRefused;
    int64_t seen = 0;
    if (status == kOk) {
      ASSIGN_OR_RETURN(seen, fx_.noteContact(Version{m.user, m.major, m.minor, m.revision}));
      ASSIGN_OR_RETURN(bool newOnFirst, fx_.settings().getFlag(kSettingNewOnFirstContact, false));
      if (newOnFirst && seen == 0) status = kNewInstance;
    }
    ASSIGN_OR_RETURN(auto fault, take("cap.instance", m.user));
    if (fault) {
      ASSIGN_OR_RETURN(status, statusOf(*fault));
    }
    const bool accepted = status == kOk || status == kResync || status == kNewInstance;
    user_ = accepted ? m.user : std::string();
    wire::writeClientInstanceStatus(answer_.messages, status, "CI-" + m.user + "-" + std::to_string(seen + 1));
    return accepted;
  }

  Result<void> fetch(const wire::Message& m) {
    const int cls = classOf(m.classCode);
    if (user_.empty() || !cls) {
      wire::writeGetServerDeltasStatus(answer_.messages, kRefused, m.client, m.classCode, 0, 0);
      return {};
    }
    ASSIGN_OR_RETURN(int64_t current, fx_.currentCn(user_, cls));
    ASSIGN_OR_RETURN(auto fault, take("cap.deltas.status", user_));
    if (fault) {
      ASSIGN_OR_RETURN(uint8_t status, statusOf(*fault));
      wire::writeGetServerDeltasStatus(answer_.messages, status, m.client, m.classCode,
                                       static_cast<uint32_t>(current), 0);
      return {};
    }
    const int64_t since = m.since < 0 ? 0 : m.since;
    const size_t statusAt = answer_.messages.size();
    if (!overBudget_ && since == 0) {
      // A fetch from nothing: the section's records as the store keeps them, sent in place after the status
      // that counts them.
      wire::writeGetServerDeltasStatus(answer_.messages, kOk, m.client, m.classCode, static_cast<uint32_t>(current), 0);
      const size_t countAt = answer_.messages.size() - 4;
      const size_t used = answer_.messages.size() + sharedBytes_;
      const size_t room = budget_ > used ? budget_ - used : 0;
      auto section = liveSection(fx_, user_, cls, room);
      if (!section) {
        answer_.messages.resize(statusAt);
        return section.error();
      }
      overBudget_ = section->count > 0 && section->records->size() > room;
      if (overBudget_) {
        answer_.messages.resize(statusAt);
      } else {
        const size_t count = section->count;
        for (int i = 0; i < 4; ++i) answer_.messages[countAt + i] = static_cast<char>(count >> (24 - 8 * i) & 0xff);
        sharedBytes_ += section->records->size();
        answer_.shared.push_back(SharedBytes{answer_.messages.size(), std::move(section->records)});
      }
    } else if (!overBudget_) {
      // The records straight from the store (they are kept in record text) into the reply, after the status that
      // counts them (its count, the status's last 4 bytes, filled in once known): the section is held once.
      // Past the reply's budget the records are no longer kept and the fetch is refused.
      // The reply is reserved once, as far as the budget lets it grow (address space only, its pages faulted in
      // as the records reach them, as a section's are), with room in front for what the server puts before
      // the messages (the body's prefix and the HTTP head), inserted in place.
      constexpr size_t kHeadRoom = 512;
      constexpr size_t kPopulateFrom = 256 * 1024;
      constexpr size_t kPopulateStep = 256 * 1024;
      try {
        answer_.messages.reserve(answer_.messages.size() + std::min(budget_, kReserveCap) + kHeadRoom);
        adviseHugePages(answer_.messages);
      } catch (const std::bad_alloc&) {
      }
      size_t populateAt = answer_.messages.size() + kPopulateFrom;
      size_t count = 0;
      wire::writeGetServerDeltasStatus(answer_.messages, kOk, m.client, m.classCode, static_cast<uint32_t>(current), 0);
      const size_t countAt = answer_.messages.size() - 4;
      auto listed = fx_.forEachChangeSince(user_, cls, since, [&](const Fixture::Change& c) {
        if (answer_.messages.size() >= populateAt) {
          populateAhead(answer_.messages, kPopulateStep);
          populateAt = answer_.messages.size() + kPopulateStep;
        }
        uint8_t op = c.deleted ? wire::kDelete : (c.createdCn > since ? wire::kAdd : wire::kModify);
        wire::writeRecord(answer_.messages, op, static_cast<int32_t>(c.cn), c.serverId, c.record);
        overBudget_ = answer_.messages.size() + sharedBytes_ > budget_;
        return !overBudget_;
      });
      if (!listed || overBudget_) {
        answer_.messages.resize(statusAt);
        answer_.messages.shrink_to_fit();
      }
      if (!listed) return listed.error();
      count = *listed;
      if (!overBudget_) {
        for (int i = 0; i < 4; ++i) answer_.messages[countAt + i] = static_cast<char>(count >> (24 - 8 * i) & 0xff);
      }
    }
    if (overBudget_) {
      wire::writeGetServerDeltasStatus(answer_.messages, kRefused, m.client, m.classCode,
                                       static_cast<uint32_t>(current), 0);
      if (answer_.note.find("reply budget") == std::string::npos) {
        answer_.note += std::string(answer_.note.empty() ? "" : " ") + "fetch refused: reply budget of " +
                        std::to_string(budget_) + " bytes";
      }
      return {};
    }
    return {};
  }

  Result<void> offer(const wire::Message& m, const std::vector<wire::Message>& all, size_t from, size_t to) {
    const int cls = classOf(m.classCode);
    if (user_.empty() || !cls) {
      wire::writeOfferClientDeltasStatus(answer_.messages, kRefused, m.client, m.classCode, 0);
      return {};
    }
    ASSIGN_OR_RETURN(auto fault, take("cap.offer.status", user_));
    if (fault) {
      // A refused offer changes nothing: the client drops the whole put.
      ASSIGN_OR_RETURN(uint8_t status, statusOf(*fault));
      ASSIGN_OR_RETURN(int64_t current, fx_.currentCn(user_, cls));
      wire::writeOfferClientDeltasStatus(answer_.messages, status, m.client, m.classCode,
                                         static_cast<uint32_t>(current));
      return {};
    }
    std::string statuses;
    // One transaction for the whole offer: its changes land together, and a large put costs one commit
    // instead of several per item.
    // Its items' fault rules are read once, and their counts and the client-change log written once, inside
    // that transaction.
    ASSIGN_OR_RETURN(auto tx, platform::Transaction::begin(fx_.control().db()));
    Fixture::PutScope scope(fx_);
    FaultBatch batch(fx_.faults());
    batch_ = &batch;
    clientLog_.clear();
    Result<void> applied = {};
    for (size_t i = from; i < to && applied; ++i) applied = item(all[i], cls, statuses);
    batch_ = nullptr;
    RETURN_IF_ERROR(applied);
    RETURN_IF_ERROR(fx_.logClientChanges(clientLog_));
    RETURN_IF_ERROR(batch.flush());
    RETURN_IF_ERROR(tx.commit());
    ASSIGN_OR_RETURN(int64_t current, fx_.currentCn(user_, cls));
    wire::writeOfferClientDeltasStatus(answer_.messages, kOk, m.client, m.classCode, static_cast<uint32_t>(current));
    answer_.messages += statuses;
    return {};
  }

  Result<void> item(const wire::Message& m, int cls, std::string& out) {
    const char* kind = m.op == wire::kAdd ? "add" : m.op == wire::kModify ? "modify" : "delete";
    clientLog_.push_back(ClientChange{user_, cls, kind, m.id, m.cn});
    ASSIGN_OR_RETURN(auto fault, take("cap.item.status", kind));
    if (fault && fault->name == "drop") {
      // Applied as usual, but its status is left out of the reply.
      std::string dropped;
      return apply(m, cls, dropped);
    }
    if (fault) {
      ASSIGN_OR_RETURN(uint8_t status, statusOf(*fault));
      if (m.op == wire::kAdd) wire::writeAddStatus(out, status, m.id, {}, 0);
      if (m.op == wire::kModify) wire::writeModifyStatus(out, status, m.id, 0);
      if (m.op == wire::kDelete) wire::writeDeleteStatus(out, status, m.id);
      return {};
    }
    return apply(m, cls, out);
  }

  // Applies a client's change to the store and writes its status into out.
  Result<void> apply(const wire::Message& m, int cls, std::string& out) {
    std::vector<Pair> pairs;
    if (m.op != wire::kDelete) pairs = parseRecord(m.data);
    const Marks marks = marksOf(pairs);
    if (m.op == wire::kAdd && marks.exception && !marks.baseId.empty()) {
      // A new exception under a live series: its AddStatus names the series' id.
      auto cn = fx_.editException(user_, cls, marks.baseId, marks.instance, pairs);
      if (cn) {
        wire::writeAddStatus(out, kOk, m.id, marks.baseId, static_cast<int32_t>(*cn));
        return {};
      }
      if (cn.error().code != errc::kNotFound && cn.error().code != errc::kBadParameter) return cn.error();
      // No series to sit under: kept as an appointment of its own below.
    }
    if (m.op == wire::kModify && marks.exception) {
      // A change to an exception names its series' id; a date that is not one, or a series that is not live,
      // is unknown.
      auto cn = fx_.editException(user_, cls, m.id, marks.instance, pairs);
      if (!cn && cn.error().code != errc::kNotFound && cn.error().code != errc::kBadParameter) return cn.error();
      wire::writeModifyStatus(out, cn ? kOk : kUnknownId, m.id, cn ? static_cast<int32_t>(*cn) : 0);
      return {};
    }
    if (m.op == wire::kAdd) {
      // An Add that is not placed under a series keeps no exception marks: it is an appointment of its own.
      std::erase_if(pairs, [](const Pair& p) { return p.name == kExceptFlagProperty || p.name == kBaseIdProperty; });
      ASSIGN_OR_RETURN(Fixture::Seeded created, fx_.seedNumbered(user_, cls, pairs));
      const std::string& serverId = created.serverId;
      const int32_t cn = static_cast<int32_t>(created.cn);
      ASSIGN_OR_RETURN(auto addFault, take("cap.addstatus", user_));
      if (addFault && addFault->name != "unknown-id" && addFault->name != "empty-second-id") {
        return Error(errc::kBadParameter, "fault cap.addstatus: unknown action '" + addFault->text() + "'");
      }
      if (addFault && addFault->name == "unknown-id") {
        wire::writeAddStatus(out, kOk, "unknown-" + m.id, serverId, cn);
      } else if (addFault && addFault->name == "empty-second-id") {
        wire::writeAddStatus(out, kOk, m.id, {}, 0);
      } else {
        wire::writeAddStatus(out, kOk, m.id, serverId, cn);
      }
      return {};
    }
    if (m.op == wire::kModify) {
      auto cn = fx_.editAsOtherClient(user_, cls, m.id, pairs);
      if (!cn && cn.error().code != errc::kNotFound) return cn.error();
      if (!cn) {
        wire::writeModifyStatus(out, kUnknownId, m.id, 0);
      } else {
        wire::writeModifyStatus(out, kOk, m.id, static_cast<int32_t>(*cn));
      }
      return {};
    }
    auto cn = fx_.deleteAsOtherClient(user_, cls, m.id);
    if (!cn && cn.error().code != errc::kNotFound) return cn.error();
    wire::writeDeleteStatus(out, cn ? kOk : kUnknownId, m.id);
    return {};
  }

  Fixture& fx_;
  std::string user_;
  const size_t budget_;
  bool overBudget_ = false;
  size_t sharedBytes_ = 0;       // the bytes of answer_.shared
  FaultBatch* batch_ = nullptr;  // while an offer's items are applied
  std::vector<ClientChange> clientLog_;  // an offer's items, logged together before it commits
  Answer answer_;
};

}  // namespace

std::string withShared(std::string_view messages, const std::vector<SharedBytes>& shared) {
  size_t size = messages.size();
  for (const SharedBytes& s : shared) size += s.bytes->size();
  std::string out;
  out.reserve(size);
  size_t at = 0;
  for (const SharedBytes& s : shared) {
    out.append(messages.substr(at, s.at - at));
    out.append(*s.bytes);
    at = s.at;
  }
  out.append(messages.substr(at));
  return out;
}

Result<void> keepSections(Fixture& fx) {
  RETURN_IF_ERROR(fx.status());
  std::vector<std::pair<std::string, int>> sections;
  {
    ASSIGN_OR_RETURN(auto st, fx.control().db().prepare("SELECT DISTINCT user, class FROM items WHERE deleted = 0"));
    while (true) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      sections.emplace_back(st.text(0), static_cast<int>(st.int64(1)));
    }
  }
  for (const auto& [user, cls] : sections) {
    if (cls < 1 || cls > 5) continue;
    RETURN_IF_ERROR(liveSection(fx, user, cls, kKeptBytes));
  }
  return {};
}

Result<Answer> answerMessages(Fixture& fx, const std::vector<wire::Message>& messages, std::string_view socketUser,
                              size_t replyBudget) {
  Session session(fx, socketUser, replyBudget);
  return session.run(messages);
}

}  // namespace outside::nimbo
