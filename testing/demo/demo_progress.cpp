// Following the UI record of a run.
#include "testing/demo/demo_progress.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

namespace demo {
namespace {
// Caps both the bytes read and the string allocated per poll. A full chunk of this size with no
// newline is also how poll recognises an overlong line.
constexpr uint64_t kMaxReadPerPoll = 4u << 20;

// An absent key reads as "", so tests such as == "202" simply fail and atoi returns 0.
std::string field(const platform::ui::RecordLine& line, const char* key) {
  return line.field(key).value_or("");
}
}  // namespace

// If the file is missing or its size cannot be read, the offset stays 0, so a file created later
// is read from its start.
void RecordFollower::skipExisting() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  offset_ = ec ? 0 : size;
}

std::vector<platform::ui::RecordLine> RecordFollower::poll() {
  std::vector<platform::ui::RecordLine> out;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(file_, ec);
  if (ec) return out;
  if (size < offset_) offset_ = 0;  // the file was started anew
  if (size == offset_) return out;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk(static_cast<size_t>(std::min(size - offset_, kMaxReadPerPoll)), '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  // gcount trims the buffer when fewer bytes arrived than the size promised.
  chunk.resize(static_cast<size_t>(in.gcount()));
  // Bytes after the last newline belong to a line still being written. The offset moves only past
  // that newline, so those bytes are read again on the next poll.
  size_t end = chunk.rfind('\n');
  if (end == std::string::npos) {
    // A line longer than one read: skip it rather than wait for ever.
    if (chunk.size() == kMaxReadPerPoll) offset_ += chunk.size();
    return out;
  }
  offset_ += end + 1;
  size_t start = 0;
  // chunk[end] is '\n', so find never returns npos inside this loop. For example, "a\nb\nc" yields
  // "a" and "b", and "c" waits.
  while (start <= end) {
    const size_t nl = chunk.find('\n', start);
    // Lines that fail to parse are still consumed by the offset and are never retried.
    auto line = platform::ui::parseRecordLine(std::string_view(chunk).substr(start, nl - start));
    if (line) out.push_back(std::move(*line));
    start = nl + 1;
  }
  return out;
}

void RunProgress::feed(const platform::ui::RecordLine& line) {
  const std::string& e = line.event;
  // This is checked before the program filter, so answers file errors count whatever program wrote
  // them.
  if (e == "answers-error") {
    unanswered_.push_back("answers file: " + field(line, "error"));
    return;
  }
  if (line.program != "NimboDesk") return;
  if (e == "start") {
    started_ = true;
  } else if (e == "dialog-open" && field(line, "template") == "202") {
    // A new progress dialog resets the per-run counters. A non-numeric hwnd parses as 0, which
    // leaves the events below ignored.
    dialog_ = std::strtoull(field(line, "hwnd").c_str(), nullptr, 10);
    raised_ = 0;
    pairsBegun_ = 0;
    finished_ = false;
  } else if (e == "zorder" && dialog_ != 0 && field(line, "hwnd") == std::to_string(dialog_)) {
    // The dialog goes to the bottom while the engine shows a dialog of its own and comes back on top after it:
    // neither is a new section pair.
    if (field(line, "place") == "bottom") {
      lowered_ = true;
      return;
    }
    if (std::exchange(lowered_, false)) return;
    // The first raise is the run's window, each later one a section pair's.
    ++raised_;
    // Take 4 pairs. raised 1 gives 0 (the run window), raised 3 gives 2, and any extra raises stop
    // at 4.
    pairsBegun_ = std::min(std::max(raised_ - 1, 0), pairs_);
    pairPercent_ = 0;
  } else if (e == "progress" && dialog_ != 0 && field(line, "dialog") == std::to_string(dialog_)) {
    // The bar of the current phase of the section pair, in whole percents. The engine starts the bar again for
    // each phase; the terminal's bar never goes back.
    pairPercent_ = std::max(pairPercent_, std::clamp(std::atoi(field(line, "percent").c_str()), 0, 100));
  } else if (e == "enable" && dialog_ != 0 && field(line, "enabled") == "true" &&
             field(line, "class") != "#32770") {
    // #32770 is the dialog window class, so only a non-dialog window being enabled again marks the
    // end of the run.
    finished_ = true;
  } else if (e == "box") {
    const std::string answer = field(line, "answer");
    boxes_.push_back(field(line, "text") + " -> " + answer);
    shown_.push_back(Box{field(line, "text"), answer});
    if (answer == "unanswered") unanswered_.push_back("box: " + field(line, "text"));
  } else if ((e == "dialog-open" && field(line, "answer") == "unanswered")) {
    unanswered_.push_back("dialog " + field(line, "template"));
  } else if (e == "exit") {
    exitCode_ = std::atoi(field(line, "code").c_str());
  }
}

std::string RunProgress::bar(int width) const {
  int percent = 0;
  std::string what = "starting NimboDesk";
  const bool over = finished_ || exitCode_.has_value();
  // While the run is still going, the highest value is 5 + 90 = 95, so 100% comes only from this
  // branch.
  if (over && pairsBegun_ >= pairs_) {
    percent = 100;
    what = "run finished";
  } else if (over) {
    // Over before its pairs: the share reached stays, and the bar says where the run stopped.
    const int done = std::max(pairsBegun_ - 1, 0);
    // Take 4 pairs and a run that stopped in pair 3: 5 + 90 × 2 / 4 = 50%. A dialog with no raise
    // shows 2%.
    percent = raised_ > 0 ? 5 + 90 * done / pairs_ : dialog_ != 0 ? 2 : 0;
    what = pairsBegun_ == 0 ? "run ended before any section pair"
                            : "run ended in section pair " + std::to_string(pairsBegun_) + " of " + std::to_string(pairs_);
  } else if (raised_ > 0) {
    const int done = std::max(pairsBegun_ - 1, 0);
    // Take 5 pairs, in pair 2 at 50%: 5 + (90 + 45) / 5 = 32%. After only the run window's raise
    // it shows 5%, "connecting".
    percent = 5 + (90 * done + 90 * (pairsBegun_ > 0 ? pairPercent_ : 0) / 100) / pairs_;
    what = pairsBegun_ == 0 ? "connecting"
                            : "section pair " + std::to_string(pairsBegun_) + " of " + std::to_string(pairs_);
  } else if (dialog_ != 0) {
    percent = 2;
    what = "signing in to the service";
  } else if (started_) {
    what = "pressing Synchronize";
  }
  // With width 10 and 32%, 3 cells are filled.
  const int filled = width * percent / 100;
  std::string out = "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(width - filled), '.') + "] ";
  std::string p = std::to_string(percent);
  // The percent is right-aligned in three columns: "  5%", " 32%", "100%".
  out += std::string(3 - std::min<size_t>(3, p.size()), ' ') + p + "%  " + what;
  return out;
}

std::string Deadlines::check(uint64_t nowMs, bool runFinished, int timeoutSeconds) {
  if (!runFinished) {
    if (nowMs > runEnd_) return "the synchronisation did not finish within " + std::to_string(timeoutSeconds) + " s";
    return "";
  }
  // closeEnd_ == 0 means not yet set. The closing window starts at the first check that sees the
  // run finished, and from then on the run deadline is no longer checked.
  if (closeEnd_ == 0) closeEnd_ = nowMs + kClosingMs;
  if (nowMs > closeEnd_)
    return "NimboDesk did not end within " + std::to_string(kClosingMs / 1000) + " s after the synchronisation finished";
  return "";
}

std::vector<std::string> problems(const RunFacts& f, const std::vector<Expected>& expected) {
  std::vector<std::string> out;
  // Messages come in a fixed order: the demo's failure, unfinished run, exit code, boxes,
  // unanswered lines, run log, then pairs.
  if (!f.failure.empty()) out.push_back(f.failure);
  if (!f.finished) out.push_back("NimboDesk did not run the synchronisation to its end");
  if (!f.exitCode || *f.exitCode != 0)
    out.push_back("NimboDesk ended with exit code " + (f.exitCode ? std::to_string(*f.exitCode) : "unknown"));
  for (const Box& b : f.boxes) {
    // A box passes only if both its text and its answer match one Expected. An expected question
    // that got another answer is still reported.
    const bool asked = std::any_of(expected.begin(), expected.end(),
                                   [&](const Expected& e) { return e.text == b.text && e.answer == b.answer; });
    if (!asked) out.push_back("NimboDesk said: " + b.text + " -> " + b.answer);
  }
  for (const auto& u : f.unanswered) out.push_back("unanswered: " + u);
  if (!f.logEnded) out.push_back("the engine's run log has no finished run");
  // A failed pair is reported even when the done count equals the enabled count.
  if (f.pairsFailed > 0 || f.pairsDone != f.pairsEnabled)
    out.push_back(std::to_string(f.pairsDone) + " of " + std::to_string(f.pairsEnabled) + " section pairs synchronised");
  return out;
}

bool readWhole(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // The leading space is part of the match, so only these phrases preceded by a space count.
    return l.find(" read everything") != std::string::npos || l.find(" re-read everything") != std::string::npos;
  });
}

std::vector<std::string> logLinesFrom(const std::string& path, uint64_t offset, size_t limit) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg returns -1 when the stream cannot tell its position.
  if (size < 0) return lines;
  // An offset past the end means the log was started over, so it is read from 0.
  if (offset > static_cast<uint64_t>(size)) offset = 0;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // A last line without a newline is kept, and may be cut at limit. A trailing newline adds no
    // empty line, because the loop stops once at reaches the end of the text.
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace demo
