// File: outside/nimbo/handler.h
// Answers the CAP messages of one request from the store: the client-instance check, fetches, offers of
// changes, and the requests the server only acknowledges. Applies the message-level fault rules
// (cap.instance, cap.deltas.status, cap.offer.status, cap.item.status, cap.addstatus).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "outside/nimbo/codec.h"
#include "outside/nimbo/fixture.h"

namespace outside::nimbo {

// Bytes of a reply held apart from its other messages and sent where they belong: a section's records, which the
// store keeps between fetches (Fixture::keptSections) and a reply sends without copying them.
struct SharedBytes {
  size_t at = 0;  // they come after this many bytes of the messages
  std::shared_ptr<const std::string> bytes;
};

// The messages with the shared bytes in their places.
std::string withShared(std::string_view messages, const std::vector<SharedBytes>& shared);

struct Answer {
  std::string messages;             // the reply's CAP messages, without "CAP:" or end marker, and without `shared`
  std::vector<SharedBytes> shared;  // in order of their places
  std::string note;      // faults applied, space-separated ("cap.instance:status=39"), and a refusal for size
  bool faulted = false;  // a fault rule applied

  std::string whole() const { return withShared(messages, shared); }
};

// The default bound of a reply's messages (the setting limit.reply overrides it).
inline constexpr size_t kDefaultReplyBudget = 8 * 1024 * 1024;

// socketUser: the user named by the socket envelope's identity line ("User Ann"), used when the body carries
// no client-instance message; empty on the gate envelope. A store error ends the answer with that error.
// replyBudget bounds the reply's messages: a fetch whose records would pass it is refused (status 1, which the
// client reads as a failed fetch) without its records, and so is every fetch after it in the request.
// Reads each user's live sections into the store's kept sections (up to their bound), so that a first fetch is
// answered from memory; a resident server does this as it starts.
platform::Result<void> keepSections(Fixture& fx);

platform::Result<Answer> answerMessages(Fixture& fx, const std::vector<wire::Message>& messages,
                                        std::string_view socketUser, size_t replyBudget = kDefaultReplyBudget);

}  // namespace outside::nimbo
