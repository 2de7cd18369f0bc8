// File: outside/nimbo/handler.h
// Answers the CAP messages of one request from the store: the client-instance check, fetches, offers of
// changes, and the requests the server only acknowledges. Applies the message-level fault rules
// (cap.instance, cap.deltas.status, cap.offer.status, cap.item.status, cap.addstatus).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outside/nimbo/codec.h"
#include "outside/nimbo/fixture.h"

namespace outside::nimbo {

struct Answer {
  std::string messages;  // the reply's CAP messages, without "CAP:" or end marker
  std::string note;      // faults applied, space-separated ("cap.instance:status=39")
};

// socketUser: the user named by the socket envelope's identity line ("User Ann"), used when the body carries
// no client-instance message; empty on the gate envelope. A store error ends the answer with that error.
platform::Result<Answer> answerMessages(Fixture& fx, const std::vector<wire::Message>& messages,
                                        std::string_view socketUser);

}  // namespace outside::nimbo
