// File: outside/hotsync/run_result.cpp
// A HotSync's result as the fixture stores it and the stand-in's callers read it back: a "status" line, then
// one "conduit" line per conduit called. Apart from the runner, so a reader of results needs none of it.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "outside/common/text.h"
#include "outside/hotsync/fixture.h"

namespace outside::hotsync {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

// Writes the creator code as eight zero-padded lower-case hex digits, which parse turns back into
// exactly four bytes; for example, 0xabcd is written as "0000abcd".
std::string creatorHex(uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08" PRIx32, c);
  return buf;
}

}  // namespace

std::string RunResult::text() const {
  std::string out = "status " + std::to_string(status) + " " + text::word(note) + "\n";
  for (const ConduitRun& c : conduits)
    out += "conduit " + text::word(c.key) + " " + creatorHex(c.creator) + " " + text::word(c.module) + " " +
           text::word(c.name) + " " + std::to_string(c.version) + " " + text::word(c.result) + "\n";
  return out;
}

Result<RunResult> RunResult::parse(std::string_view body) {
  RunResult r;
  bool sawStatus = false;
  int number = 0;
  for (std::string_view line : text::lines(body)) {
    // Empty lines are counted too, so an error names the line by its place in the text.
    ++number;
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return Error(errc::kBadFormat, "HotSync result: line " + std::to_string(number) + ": " + std::string(why));
    };
    // The status line must split into exactly 3 words and each conduit line into 7, so text()
    // sends every free-text field through text::word.
    auto words = text::splitWords(line);
    if (!words) return bad(words.error().text());
    const auto& w = *words;
    // A second status line, or a conduit line before any status line, falls through to the error
    // branch.
    if (w.size() == 3 && w[0] == "status" && !sawStatus) {
      auto status = text::number(w[1], "status");
      if (!status || *status < INT32_MIN || *status > INT32_MAX) return bad("bad status");
      r.status = static_cast<int32_t>(*status);
      r.note = w[2];
      sawStatus = true;
    } else if (w.size() == 7 && w[0] == "conduit" && sawStatus) {
      auto code = text::unhex(w[2]);
      if (!code || code->size() != 4) return bad("bad creator");
      auto version = text::number(w[5], "version");
      if (!version || *version < INT32_MIN || *version > INT32_MAX) return bad("bad version");
      uint32_t c = 0;
      // The unhexed bytes are packed with the first byte highest: "0000abcd" gives 00 00 ab cd,
      // which is 0x0000abcd.
      for (unsigned char ch : *code) c = (c << 8) | ch;
      // The text order is key, creator, module, name, version, result, but ConduitRun's field
      // order puts result before name, so w[6] comes before w[4].
      r.conduits.push_back(ConduitRun{w[1], c, w[3], w[6], w[4], static_cast<int32_t>(*version)});
    } else {
      return bad(
          "expected 'status <n> <note>' first, then 'conduit <key> <creator> <module> <name> <version> "
          "<result>' lines");
    }
  }
  // Text that is empty or holds only blank lines is an error, not a default result.
  if (!sawStatus) return Error(errc::kBadFormat, "HotSync result: no status line");
  return r;
}

}  // namespace outside::hotsync
