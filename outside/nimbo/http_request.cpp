/*
 * Reads one HTTP/1.1 request incrementally from a caller-owned buffer, erasing each byte it
 * consumes. read() is a state machine: the head is buffered until the blank line, then parseHead
 * splits it, checks the request line and framing headers, and chooses a Content-Length body or the
 * chunked states (size line, data, CR LF, repeated, then trailer). Progress between calls lives in
 * scanned_, left_ and trailerBytes_, so pieces may split anywhere. Every refusal goes through
 * fail(), which stores status and reason, forces close and ends in kDone; reset() must precede the
 * next request.
 */
#include "outside/nimbo/http_request.h"

#include <algorithm>

#include "platform/base/text.h"

namespace outside::nimbo::http {

namespace {

std::string lower(std::string_view s) { return platform::text::toLowerAscii(s); }

bool equalsNoCase(std::string_view a, std::string_view b) {
  // Comparing sizes first skips lowercasing both strings when they cannot match.
  return a.size() == b.size() && lower(a) == lower(b);
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A Content-Length value: decimal digits only (no sign, no spaces inside), at most 18 of them.
bool decimal(std::string_view s, int64_t& out) {
  // At most 18 digits keeps the value below 10^18, under the int64_t maximum, so out * 10 cannot
  // overflow.
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "'";
  // Only the first 60 bytes of the offending text go into a reason, keeping error replies short.
  out.append(s.substr(0, 60));
  out += '\'';
  return out;
}

}  // namespace

// Linear scan in arrival order, so a repeated header answers with its first value.
std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) return v;
  }
  return {};
}

void RequestReader::reset(Limits limits) {
  limits_ = limits;
  req_ = Request{};
  state_ = State::kHead;
  scanned_ = 0;
  left_ = 0;
  trailerBytes_ = 0;
  expectContinue_ = false;
}

// Every error also marks the connection to close, since the remaining bytes can no longer be
// framed.
RequestReader::Step RequestReader::fail(int status, std::string reason) {
  req_.error = status;
  req_.reason = std::move(reason);
  req_.close = true;
  state_ = State::kDone;
  return Step::kDone;
}

bool RequestReader::takeLine(std::string& in, std::string& line, const char* what) {
  size_t eol = in.find("\r\n");
  const size_t length = eol == std::string::npos ? in.size() : eol;
  // The length is checked before the line is complete, so a line still lacking CR LF fails once
  // its buffered bytes pass maxLine. Both a partial line and an error return false; callers tell
  // them apart by state_ being kDone.
  if (length > limits_.maxLine) {
    fail(431, std::string(what) + " longer than " + std::to_string(limits_.maxLine) + " bytes");
    return false;
  }
  if (eol == std::string::npos) return false;
  line.assign(in, 0, eol);
  in.erase(0, eol + 2);
  return true;
}

RequestReader::Step RequestReader::parseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  // The head excludes the final blank line, so the last line has no CR LF: eol becomes head.size()
  // and pos then passes the end. lines is never empty, and an empty head yields one empty request
  // line, refused with 400.
  for (size_t pos = 0; pos <= head.size();) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    if (eol - pos > limits_.maxLine) {
      return fail(431, "a head line longer than " + std::to_string(limits_.maxLine) + " bytes");
    }
    lines.push_back(head.substr(pos, eol - pos));
    pos = eol + 2;
  }
  // Request line: METHOD SP target SP HTTP/1.x
  const std::string_view first = lines[0];
  // The method ends at the first space and the version starts after the last, so the target is
  // everything between them. sp2 == sp1 means one space only; sp1 == 0 an empty method; sp2 == sp1
  // + 1 an empty target.
  const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0 || sp2 == sp1 + 1 ||
      !first.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return fail(400, "request line " + quoted(first) + " is not 'METHOD target HTTP/1.x'");
  }
  req_.method = std::string(first.substr(0, sp1));
  req_.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  req_.version = std::string(first.substr(sp2 + 1));
  // Every line after the request line is one header.
  if (lines.size() - 1 > limits_.maxHeaders) {
    return fail(431, "more than " + std::to_string(limits_.maxHeaders) + " headers");
  }
  std::string length, coding;
  bool hasLength = false, hasCoding = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail(400, "header line " + std::to_string(i) + " has no name and ':'");
    }
    std::string name(lines[i].substr(0, colon));
    std::string value(platform::text::trim(lines[i].substr(colon + 1)));
    if (equalsNoCase(name, "Content-Length")) {
      // Two lengths, even equal ones, are how a request is smuggled past a proxy that reads the other one.
      if (hasLength) return fail(400, "Content-Length given more than once");
      hasLength = true;
      length = value;
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      // Several Transfer-Encoding headers are joined with ", " so the final coding across all of
      // them is what gets checked.
      coding += (coding.empty() ? "" : ", ") + value;
      hasCoding = true;
    }
    req_.headers.emplace_back(std::move(name), std::move(value));
  }
  const std::string connection = lower(req_.header("Connection"));
  // "close" is matched as a substring of the lowercased value.
  req_.close = connection.find("close") != std::string::npos ||
               (req_.version == "HTTP/1.0" && connection.find("keep-alive") == std::string::npos);
  expectContinue_ = lower(req_.header("Expect")) == "100-continue";

  if (hasCoding) {
    if (hasLength) return fail(400, "both Content-Length and Transfer-Encoding given");
    const std::string codings = lower(coding);
    // Only the last coding must be chunked: "gzip, chunked" trims to "chunked" and passes, while
    // "chunked, gzip" gives "gzip" and fails.
    const size_t last = codings.rfind(',');
    if (platform::text::trim(std::string_view(codings).substr(last == std::string::npos ? 0 : last + 1)) !=
        "chunked") {
      return fail(400, "Transfer-Encoding " + quoted(coding) + " does not end in chunked");
    }
    state_ = State::kChunkSize;
    // A chunked body's size is unknown here, so Expect always gets 100 Continue.
    return expectContinue_ ? Step::kContinue : Step::kMore;
  }
  int64_t n = 0;
  // Without Content-Length n stays 0: the kBody state then completes at once with an empty body.
  if (hasLength && !decimal(length, n)) return fail(400, "Content-Length " + quoted(length) + " is not a number");
  if (n > limits_.maxBody) {
    req_.unreadBody = n;
    return fail(413, "body of " + std::to_string(n) + " bytes is larger than " + std::to_string(limits_.maxBody));
  }
  left_ = static_cast<uint64_t>(n);
  state_ = State::kBody;
  // With n == 0 there is no body to wait for, so no 100 Continue is sent.
  return expectContinue_ && n > 0 ? Step::kContinue : Step::kMore;
}

RequestReader::Step RequestReader::read(std::string& in) {
  while (true) {
    switch (state_) {
      case State::kHead: {
        // The search restarts three bytes before the old end, so a blank line split across reads
        // (a piece ending in "\r\n\r") is still found.
        const size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
        const size_t end = in.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          scanned_ = in.size();
          const size_t lastEol = in.rfind("\r\n");
          // Only the unfinished last line counts toward maxLine; earlier complete lines were
          // already bounded.
          const size_t lineLength = lastEol == std::string::npos ? in.size() : in.size() - lastEol - 2;
          if (lineLength > limits_.maxLine) {
            return fail(431, "a head line longer than " + std::to_string(limits_.maxLine) + " bytes");
          }
          if (in.size() > limits_.maxHead) {
            return fail(431, "request head longer than " + std::to_string(limits_.maxHead) + " bytes");
          }
          return Step::kMore;
        }
        if (end + 4 > limits_.maxHead) {
          return fail(431, "request head longer than " + std::to_string(limits_.maxHead) + " bytes");
        }
        const std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        scanned_ = 0;
        Step step = parseHead(head);
        // kContinue and errors return to the caller; kMore loops on into the body with whatever
        // bytes follow the head.
        if (step != Step::kMore) return step;
        break;
      }
      case State::kBody: {
        // Bytes past the body stay in `in` for a following pipelined request.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        req_.body.append(in, 0, take);
        in.erase(0, take);
        left_ -= take;
        if (left_ > 0) return Step::kMore;
        state_ = State::kDone;
        return Step::kDone;
      }
      case State::kChunkSize: {
        std::string line;
        if (!takeLine(in, line, "chunk-size line")) return state_ == State::kDone ? Step::kDone : Step::kMore;
        size_t digits = 0;
        uint64_t size = 0;
        for (; digits < line.size() && hexDigit(line[digits]) >= 0; ++digits) {
          size = size * 16 + static_cast<uint64_t>(hexDigit(line[digits]));
          // Checked after each digit, so size stays at most maxBody before the next multiply and
          // cannot overflow. With 32 MiB (0x2000000), "2000001" fails on its last digit.
          if (size > static_cast<uint64_t>(limits_.maxBody)) {
            return fail(413, "chunked body larger than " + std::to_string(limits_.maxBody) + " bytes");
          }
        }
        // Anything after the hex digits must start a chunk extension (';') or whitespace; the
        // extension text is ignored.
        if (digits == 0 ||
            (digits < line.size() && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t')) {
          return fail(400, "bad chunk-size line " + quoted(line));
        }
        // The limit applies to the decoded body so far plus this chunk, not to each chunk alone.
        if (req_.body.size() + size > static_cast<uint64_t>(limits_.maxBody)) {
          return fail(413, "chunked body larger than " + std::to_string(limits_.maxBody) + " bytes");
        }
        left_ = size;
        // A size of 0 is the last chunk, after which only trailer lines follow.
        state_ = size == 0 ? State::kTrailer : State::kChunkData;
        break;
      }
      case State::kChunkData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        req_.body.append(in, 0, take);
        in.erase(0, take);
        left_ -= take;
        if (left_ > 0) return Step::kMore;
        state_ = State::kChunkEnd;
        break;
      }
      case State::kChunkEnd: {
        if (in.size() < 2) {
          // With a single byte buffered, a byte other than CR is refused at once rather than
          // waiting for a second.
          if (!in.empty() && in[0] != '\r') return fail(400, "chunk data not followed by CR LF");
          return Step::kMore;
        }
        if (in.compare(0, 2, "\r\n") != 0) return fail(400, "chunk data not followed by CR LF");
        in.erase(0, 2);
        state_ = State::kChunkSize;
        break;
      }
      case State::kTrailer: {
        // Trailer lines up to the empty line; they count against the head limit.
        std::string line;
        const size_t before = in.size();
        if (!takeLine(in, line, "trailer line")) return state_ == State::kDone ? Step::kDone : Step::kMore;
        // Counts each trailer line with its CR LF; trailer contents are read and discarded.
        trailerBytes_ += before - in.size();
        if (trailerBytes_ > limits_.maxHead) {
          return fail(431, "trailer longer than " + std::to_string(limits_.maxHead) + " bytes");
        }
        if (line.empty()) {
          state_ = State::kDone;
          return Step::kDone;
        }
        break;
      }
      // A finished request consumes nothing more until reset().
      case State::kDone: return Step::kDone;
    }
  }
}

}  // namespace outside::nimbo::http
