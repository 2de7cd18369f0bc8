/*
 * Parses an HTTP/1.x reply incrementally, so bytes may arrive split at any point. feed drives a
 * state machine through the status and header lines, then reads the body by Content-Length, by
 * chunked framing or until the connection closes, passing the head and body bytes to a ReplySink.
 * A partial line is held in line_ across calls, and head, trailer and chunk lines are bounded in
 * size. feed reports how many bytes it used and stops using bytes once the reply is Done, Failed
 * or Stopped. finish is called when the connection closes; it completes an until-close body and
 * turns any other unfinished state into a failure.
 */
#include "platform/http/reply_parser.h"

#include <algorithm>
#include <cstring>

#include "platform/base/text.h"

namespace platform::http {
namespace {

// Accepts the HTTP token characters allowed in a header name.
bool isNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Calls fn with each element of a comma-separated header value, trimmed, empty ones skipped.
template <typename Fn>
void eachListItem(std::string_view value, Fn&& fn) {
  size_t i = 0;
  // Using <= lets the text after the last comma be handled. For "a, ,b" the items are "a" and "b",
  // and an empty value yields none.
  while (i <= value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = text::trim(value.substr(i, comma - i));
    if (!item.empty()) fn(item);
    i = comma + 1;
  }
}

// A decimal length without sign, blanks or overflow; -1 when it is none.
int64_t parseLength(std::string_view s) {
  // At most 18 digits keeps v below 10^18, so the int64_t cannot overflow. Leading zeros are
  // accepted: "007" gives 7.
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), isDigit)) return -1;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Makes a line printable for error messages: at most 80 bytes, control and non-ASCII bytes shown
// as '?', and "..." added when the line was cut.
std::string shown(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7f) ? '?' : c;
  }
  if (line.size() > 80) out += "...";
  return out;
}

}  // namespace

ReplyParser::ReplyParser(bool noBody) : noBody_(noBody) {}

// Always returns false, so callers can write `return fail(...)`.
bool ReplyParser::fail(std::string why) {
  state_ = State::Failed;
  problem_ = std::move(why);
  line_.clear();
  return false;
}

// The bytes are counted even when the sink refuses them. A refusal moves the parser to Stopped.
bool ReplyParser::deliver(std::string_view bytes, ReplySink& sink) {
  if (bytes.empty()) return true;
  bodyBytes_ += bytes.size();
  if (!sink.body(bytes)) {
    state_ = State::Stopped;
    return false;
  }
  return true;
}

// Each pass consumes one piece of the input. The result is the count of bytes used, which is less
// than bytes.size() once the parser reaches Done, Failed or Stopped.
size_t ReplyParser::feed(std::string_view bytes, ReplySink& sink) {
  size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    switch (state_) {
      case State::Done:
      case State::Failed:
      case State::Stopped:
        return i;
      case State::Body:
      case State::ChunkData: {
        // left_ is 64-bit, so the minimum is taken in uint64_t before narrowing to size_t.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
        left_ -= n;
        i += n;
        // i is advanced first, so a piece the sink refuses still counts as used.
        if (!deliver(rest.substr(0, n), sink)) return i;
        // After chunk data, the line end that closes the chunk is expected next.
        if (left_ == 0) state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
        break;
      }
      // Only finish can end this state.
      case State::UntilClose:
        i += rest.size();
        if (!deliver(rest, sink)) return i;
        break;
      case State::Head:
      case State::Trailers:
      case State::ChunkSize:
      case State::ChunkEnd: {
        const size_t nl = rest.find('\n');
        // piece includes the '\n', so the size bounds below count line ends too.
        const size_t piece = nl == std::string_view::npos ? rest.size() : nl + 1;
        // Every line is bounded before it is kept.
        if (state_ == State::Head || state_ == State::Trailers) {
          headBytes_ += piece;
          if (headBytes_ > kMaxHeadBytes) {
            fail("the reply's head is longer than " + std::to_string(kMaxHeadBytes) + " bytes");
            return i;
          }
        } else {
          // After chunk data only "\r\n" or "\n" may follow, so at most 2 bytes are allowed,
          // including any held in line_.
          const size_t bound = state_ == State::ChunkSize ? kMaxChunkLine : 2;
          if (line_.size() + piece > bound) {
            fail(state_ == State::ChunkSize ? "a chunk size line is longer than " + std::to_string(bound) + " bytes"
                                            : "a chunk is not followed by a line end");
            return i;
          }
        }
        // With no line end yet, the bytes are kept in line_ until more arrive.
        if (nl == std::string_view::npos) {
          line_.append(rest);
          i += rest.size();
          break;
        }
        std::string_view line = rest.substr(0, nl);
        // A line split across calls is rebuilt in line_, and line then views line_. For that
        // reason line_ is cleared only after the line is handled.
        if (!line_.empty()) {
          line_.append(line);
          line = line_;
        }
        // Both CRLF and bare LF end a line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        i += piece;
        bool ok = true;
        if (state_ == State::Head) {
          ok = headLine(line, sink);
        } else if (state_ == State::Trailers) {
          // Trailer lines are read and dropped, and a blank line ends the reply.
          if (line.empty()) state_ = State::Done;
        } else if (state_ == State::ChunkSize) {
          ok = chunkSizeLine(line);
        } else if (!line.empty()) {
          ok = fail("a chunk is not followed by a line end");
        } else {
          state_ = State::ChunkSize;
        }
        if (state_ != State::Failed) line_.clear();
        // The bytes of the line that failed or stopped the parser are counted as used.
        if (!ok) return i;
        break;
      }
    }
  }
  return i;
}

bool ReplyParser::headLine(std::string_view line, ReplySink& sink) {
  if (!statusSeen_) {
    // Blank lines before a status line are passed over (a server may end a previous body with an extra one).
    if (line.empty()) return true;
    // "HTTP/1.<d> <ddd>[ <reason>]"
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !isDigit(line[7]) || line[8] != ' ' ||
        !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) || (line.size() > 12 && line[12] != ' ') ||
        line[9] == '0') {
      // Rejects a status code that starts with 0 and any text right after the code that is not a
      // space. For example "HTTP/1.1 200OK" fails, while "HTTP/1.1 200" passes.
      return fail("not an HTTP/1.x status line: '" + shown(line) + "'");
    }
    // The head is reset at each status line, so an interim reply's headers do not carry over. The
    // reason phrase is not kept.
    head_ = ReplyHead{};
    head_.minorVersion = line[7] - '0';
    head_.status = static_cast<uint32_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    statusSeen_ = true;
    return true;
  }
  if (line.empty()) return endOfHead(sink);
  // The continuation is joined to the previous value with a single space.
  if (line.front() == ' ' || line.front() == '\t') {
    // A continued (folded) header line: part of the value before it.
    if (head_.headers.empty()) return fail("a continued header line with no header before it");
    std::string& value = head_.headers.back().second;
    std::string_view more = text::trim(line);
    if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
    return true;
  }
  const size_t colon = line.find(':');
  // The name must be non-empty token characters, so "Name :" with a space before the colon is
  // rejected. Repeated names are kept in order.
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isNameChar)) {
    return fail("a malformed header line: '" + shown(line) + "'");
  }
  head_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
  return true;
}

bool ReplyParser::endOfHead(ReplySink& sink) {
  // Cleared so that the next head line must again be a status line.
  statusSeen_ = false;
  // An interim reply (100 Continue…) is followed by the real one.
  if (head_.status < 200 && head_.status != 101) {
    head_ = ReplyHead{};
    return true;
  }
  bool chunked = false;
  bool otherCoding = false;
  bool closeAsked = false;
  bool keepAliveAsked = false;
  int64_t length = -1;
  for (const auto& [name, value] : head_.headers) {
    if (text::equalNoCase(name, "Transfer-Encoding")) {
      // "chunked" and "identity" pass, but "gzip, chunked", "chunked, chunked" and "chunked,
      // identity" all set otherCoding.
      eachListItem(value, [&](std::string_view coding) {
        if (text::equalNoCase(coding, "chunked")) {
          if (chunked) otherCoding = true;  // chunked twice
          chunked = true;
        } else if (!text::equalNoCase(coding, "identity")) {
          otherCoding = true;
        } else if (chunked) {
          otherCoding = true;  // chunked must come last
        }
      });
    } else if (text::equalNoCase(name, "Content-Length")) {
      bool bad = false;
      bool any = false;
      // "5, 5" gives 5, while "5, 6", "-5" and a value with no items all fail. The length also has
      // to agree across repeated headers.
      eachListItem(value, [&](std::string_view item) {
        any = true;
        const int64_t v = parseLength(item);
        if (v < 0 || (length >= 0 && v != length)) bad = true;
        length = v;
      });
      if (bad || !any) return fail("a bad Content-Length: '" + shown(value) + "'");
    } else if (text::equalNoCase(name, "Connection")) {
      eachListItem(value, [&](std::string_view option) {
        if (text::equalNoCase(option, "close")) closeAsked = true;
        if (text::equalNoCase(option, "keep-alive")) keepAliveAsked = true;
      });
    }
  }
  if (otherCoding) return fail("a transfer coding other than chunked");
  // HTTP/1.1 stays open unless "close" is sent. HTTP/1.0 stays open only with "keep-alive", for
  // example "HTTP/1.0 200" with "Connection: keep-alive".
  head_.keepAlive = !closeAsked && (head_.minorVersion >= 1 || keepAliveAsked);
  State next;
  // When the parser was built with noBody, or for 204, 304 and 101, no body is read whatever the
  // headers say. Chunked framing takes precedence over a length, and a reply with neither is read
  // until close.
  if (noBody_ || head_.status == 204 || head_.status == 304 || head_.status == 101) {
    if (head_.status == 101) head_.keepAlive = false;
    next = State::Done;
  } else if (chunked) {
    // A length beside the chunked framing is left aside, and the connection with it.
    if (length >= 0) head_.keepAlive = false;
    head_.chunked = true;
    next = State::ChunkSize;
  } else if (length >= 0) {
    head_.contentLength = length;
    left_ = static_cast<uint64_t>(length);
    next = length == 0 ? State::Done : State::Body;
  } else {
    head_.keepAlive = false;
    next = State::UntilClose;
  }
  // This is set even if the sink then refuses the head.
  headDone_ = true;
  if (!sink.head(head_)) {
    state_ = State::Stopped;
    return false;
  }
  state_ = next;
  return true;
}

// Leading zeros are not counted toward the 15 hex digits, so the size stays below 2^60. "1a;x=y"
// gives 26 with the extension ignored, while "0" leads to the trailers.
bool ReplyParser::chunkSizeLine(std::string_view line) {
  size_t i = 0;
  uint64_t size = 0;
  size_t significant = 0;
  while (i < line.size() && text::hexValue(line[i]) >= 0) {
    if (size != 0 || line[i] != '0') ++significant;
    if (significant > 15) return fail("a chunk size out of range: '" + shown(line) + "'");
    size = size * 16 + static_cast<uint64_t>(text::hexValue(line[i]));
    ++i;
  }
  std::string_view after = text::trim(line.substr(i));
  // Fails on a line with no hex digits, for example an empty line or "x".
  if (i == 0 || (!after.empty() && after.front() != ';')) return fail("a bad chunk size line: '" + shown(line) + "'");
  if (size == 0) {
    state_ = State::Trailers;
  } else {
    left_ = size;
    state_ = State::ChunkData;
  }
  return true;
}

// Called when the connection closes. cutByClose_ marks failures caused by that close.
void ReplyParser::finish() {
  switch (state_) {
    case State::UntilClose:
      state_ = State::Done;
      return;
    case State::Done:
    case State::Failed:
    case State::Stopped:
      return;
    case State::Head:
      cutByClose_ = true;
      fail(headBytes_ == 0 ? "the connection closed without a reply" : "the connection closed within the reply's head");
      return;
    case State::Body:
      cutByClose_ = true;
      fail("the connection closed after " + std::to_string(bodyBytes_) + " of the " +
           std::to_string(head_.contentLength) + " bytes announced");
      return;
    // Covers ChunkSize, ChunkData, ChunkEnd and Trailers.
    default:
      cutByClose_ = true;
      fail("the connection closed before the last chunk, after " + std::to_string(bodyBytes_) + " bytes");
      return;
  }
}

}  // namespace platform::http
