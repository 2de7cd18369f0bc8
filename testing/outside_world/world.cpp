// File: testing/outside_world/world.cpp
#include "testing/outside_world/world.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "engine/store.h"
#include "outside/common/control.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "testing/home.h"
#include "testing/outside_world/setup.h"

namespace testing::world {

namespace {

// Caps every log and expected-text read at 16 MiB (16 << 20 = 16,777,216 bytes); text past the cap
// is not read.
constexpr size_t kMaxOutput = 16u << 20;

// Wraps the word in single quotes, where sh expands nothing, and writes each single quote inside
// as '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
std::string shellWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// rfind('/', 0) == 0 tests for a leading slash, so "/opt/x" is used as given and "cvengine-tool"
// is looked up under the test's bin folder.
std::string programPath(const std::string& program) {
  return program.rfind('/', 0) == 0 ? program : PlatformHomeTest::bin() + "/" + program;
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept; "/usr/bin/x"
// gives "x".
std::string baseName(const std::string& program) { return program.substr(program.rfind('/') + 1); }

// A shell script under <root>/logs that execs the program with its output in a log file of its own: so the
// process id started is the program's, and no argument passes through a second quoting.
struct Prepared {
  std::string script, log, commandLine;
};
// Numbers each prepared script and log, so two runs of one program in a test never share a file;
// the atomic increment gives distinct numbers across threads.
std::atomic<int> programCount{0};

// The script is one line: exec 'program' 'arg'… > 'log' 2>&1. A failed write only marks the test
// failed; the Prepared is still returned and the start goes ahead.
Prepared prepare(const std::string& program, const std::vector<std::string>& args) {
  const std::string logs = PlatformHomeTest::root() + "/logs";
  std::filesystem::create_directories(logs);
  // Pre-increment, so the first program gets 1: the second start of cvengine-tool in a test writes
  // logs/2-cvengine-tool.sh and logs/2-cvengine-tool.out.
  const std::string n = std::to_string(++programCount);
  Prepared p;
  p.script = logs + "/" + n + "-" + baseName(program) + ".sh";
  p.log = logs + "/" + n + "-" + baseName(program) + ".out";
  std::string line = "exec " + shellWord(programPath(program));
  for (const std::string& a : args) line += " " + shellWord(a);
  line += " > " + shellWord(p.log) + " 2>&1\n";
  EXPECT_TRUE(platform::fs::writeFile(p.script, line).ok()) << p.script;
  p.commandLine = "sh " + p.script;
  return p;
}

// Used only in messages: the arguments are joined by spaces unquoted, so an argument holding a
// space reads as two.
std::string describe(const std::string& program, const std::vector<std::string>& args) {
  std::string out = baseName(program);
  for (const std::string& a : args) out += " " + a;
  return out;
}

// getline drops each '\n', so a trailing newline adds no empty last line and empty text gives no
// lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The words of a line; a word in double quotes (with \" and \\ inside) is one word, quotes kept.
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string w;
    bool quoted = false;
    // Inside quotes the loop runs on past spaces and tabs; an unclosed quote makes the rest of the
    // line one word. Example: a "b c" d gives a, "b c" and d.
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
      if (line[i] == '"') quoted = !quoted;
      // The backslash is copied and skipped past, so the character after it (an escaped quote) is
      // copied by the next line without toggling quoted.
      if (line[i] == '\\' && quoted && i + 1 < line.size()) w += line[i++];
      w += line[i];
    }
    out.push_back(w);
  }
  return out;
}

// An empty prefix list matches nothing; an empty prefix in it matches every string.
bool startsWithAny(const std::string& s, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return s.rfind(p, 0) == 0; });
}

}  // namespace

// Counts every prepare() call, including starts that then failed.
int programsStarted() { return programCount.load(); }

// An empty gone selects the plain wait branch of the overload below.
Ran run(const std::string& program, const std::vector<std::string>& args, int boundMs) {
  return run(program, args, boundMs, {});
}

Ran run(const std::string& program, const std::vector<std::string>& args, int boundMs,
        const std::function<std::string()>& gone) {
  Ran r;
  const Prepared p = prepare(program, args);
  auto started = platform::process::start("/bin/sh", p.commandLine, 0, false);
  if (!started) {
    r.out = describe(program, args) + ": cannot start: " + started.error().text();
    return r;
  }
  platform::process::Process child = *started;
  std::string ended;
  // Polled while waiting: true once the child has ended; otherwise gone() is asked, and a
  // non-empty answer is kept in ended for the message and stops the wait.
  const auto finished = [&] {
    if (child.wait(0) == platform::sync::WaitResult::Object) return true;
    ended = gone();
    return !ended.empty();
  };
  const bool done = gone ? platform::clock::waitUntil(static_cast<uint32_t>(boundMs), finished, 20)
                         : child.wait(static_cast<uint32_t>(boundMs)) == platform::sync::WaitResult::Object;
  // The second check is needed because a wait stopped by gone() reports done while the child still
  // runs; such a child is killed too.
  if (!done || child.wait(0) != platform::sync::WaitResult::Object) {
    // The pid is read before terminate() so the message can still name it.
    const int pid = child.pid();
    (void)child.terminate(1);
    // The partial log comes first so the program's own last words sit above the line saying why it
    // was killed.
    r.out =
        platform::fs::readFile(p.log, kMaxOutput).valueOr("") + "\n" + describe(program, args) + " (pid " +
        std::to_string(pid) + ") " +
        (ended.empty() ? "did not end within " + std::to_string(boundMs) + " ms" : "was still waiting after " + ended) +
        " and was killed";
    return r;
  }
  // A missing exit code leaves status at -1, the same as a killed run.
  auto code = child.exitCode();
  r.status = code ? static_cast<int>(*code) : -1;
  r.out = platform::fs::readFile(p.log, kMaxOutput).valueOr("");
  return r;
}

Background::Background(std::string name, platform::process::Process process)
    : name_(std::move(name)), process_(std::move(process)) {}

// A Background left running at scope end gets the same SIGTERM-then-kill as an explicit stop().
Background::~Background() { stop(); }

// wait(0) timing out means the process is still alive; an ended or empty process gives false.
bool Background::running() { return process_.valid() && process_.wait(0) == platform::sync::WaitResult::Timeout; }

// SIGTERM first lets the program end by itself; terminate() follows only past the bound. The bound
// is printed in whole seconds by integer division: 5000 gives 5, 1500 gives 1.
void Background::stop(int boundMs) {
  if (!process_.valid()) return;
  if (running()) {
    const int pid = process_.pid();
    ::kill(pid, SIGTERM);
    if (process_.wait(static_cast<uint32_t>(boundMs)) != platform::sync::WaitResult::Object) {
      (void)process_.terminate(1);
      ADD_FAILURE() << name_ << " (pid " << pid << ") did not end within " << boundMs / 1000
                    << " s of being asked to and was killed";
    }
  }
  // Emptying the process makes a second stop(), or the destructor after stop(), do nothing.
  process_ = platform::process::Process();
}

// Unlike stop(), this leaves process_ set, so a later stop() or the destructor still ends a
// program that did not exit.
int Background::waitExit(int boundMs) {
  if (!process_.valid() || process_.wait(static_cast<uint32_t>(boundMs)) != platform::sync::WaitResult::Object)
    return -1;
  auto code = process_.exitCode();
  return code ? static_cast<int>(*code) : -1;
}

platform::Result<Background> startBackground(const std::string& program, const std::vector<std::string>& args,
                                             int show) {
  const Prepared p = prepare(program, args);
  auto started = platform::process::start("/bin/sh", p.commandLine, show, false);
  if (!started) return started.error();
  // The name carries the log path, so stop()'s failure message points at the program's output.
  return Background(describe(program, args) + " (output in " + p.log + ")", *started);
}

std::string fixtures() { return NIMBO_WORLD_FIXTURES; }
std::string expectedFolder() { return NIMBO_WORLD_EXPECTED; }

// runCtl writes the verb's output into r.out and returns its exit status.
Ran ctl(const std::vector<std::string>& args) {
  Ran r;
  r.status = setup::runCtl(args, r.out);
  return r;
}

platform::Result<void> seed(const std::vector<std::string>& ctlArgs, const std::string& file) {
  std::vector<std::string> args = ctlArgs;
  // A leading slash marks an absolute path; other names resolve under fixtures(). The path always
  // becomes the last argument.
  const std::string path = file.rfind('/', 0) == 0 ? file : fixtures() + "/" + file;
  args.push_back(path);
  const Ran r = ctl(args);
  if (r.status == 0) return {};
  return platform::Error(platform::errc::kBadFormat,
                         "fixture " + path + " refused by `" + describe("outsidectl", ctlArgs) + "`: " + r.out);
}

// Unindented lines whose first word is a listed header open a record; indented lines join the last
// record; every other line goes to the top part unless it matches dropTop, and indented lines
// before the first record land there too.
std::string canonical(const std::string& dump, const Canon& canon) {
  std::vector<std::string> top;
  std::vector<std::pair<std::string, std::vector<std::string>>> records;  // id, lines
  for (const std::string& line : linesOf(dump)) {
    const std::vector<std::string> words = wordsOf(line);
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!indented && !words.empty() &&
        std::find(canon.headers.begin(), canon.headers.end(), words[0]) != canon.headers.end()) {
      // An idWord outside the header's words (or -1) gives an empty id, which the replacement
      // below skips.
      std::string id = canon.idWord >= 0 && canon.idWord < static_cast<int>(words.size()) ? words[canon.idWord] : "";
      std::string header;
      for (size_t i = 0; i < words.size(); ++i) {
        if (static_cast<int>(i) == canon.idWord || startsWithAny(words[i], canon.dropWords)) continue;
        header += (header.empty() ? "" : " ") + words[i];
      }
      records.push_back({id, {header}});
    } else if (indented && !records.empty()) {
      std::string trimmed = line.substr(line.find_first_not_of(" \t"));
      // The volatile test uses the trimmed text but keeps the line with its indent.
      if (!startsWithAny(trimmed, canon.volatileLines)) records.back().second.push_back(line);
    } else if (!startsWithAny(line, canon.dropTop)) {
      top.push_back(line);
    }
  }
  // Ids appear in other records too (a contact's e-mail, an alarm's owner): each becomes "<id>".
  std::vector<std::string> texts;
  for (auto& [id, lines] : records) {
    std::string text;
    for (std::string& l : lines) text += l + "\n";
    texts.push_back(std::move(text));
  }
  // Ids shorter than 3 characters, the empty id included, are not replaced anywhere.
  for (const auto& rec : records) {
    if (rec.first.size() < 3) continue;
    for (std::string& t : texts) {
      // The search resumes at at + 4, just past the 4-character "<id>" written in; with id "ABC1",
      // "owner ABC1" becomes "owner <id>".
      for (size_t at = t.find(rec.first); at != std::string::npos; at = t.find(rec.first, at + 4)) {
        t.replace(at, rec.first.size(), "<id>");
      }
    }
  }
  // Sorting whole record blocks makes the dump's record order irrelevant; the top lines keep their
  // order and come first.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& l : top) out += l + "\n";
  for (const std::string& t : texts) out += t;
  return out;
}

std::string worldText(const std::vector<Store>& stores) {
  std::string out;
  // Each store's text is appended right after its heading, so it should end in a newline for the
  // next heading to start a line.
  for (const Store& s : stores) out += "== " + s.name + "\n" + s.text();
  return out;
}

std::string expectWorld(const std::string& road, const std::string& run, const std::vector<Store>& stores) {
  return expectWorldIn(expectedFolder(), road, run, stores);
}

std::string expectWorldIn(const std::string& folder, const std::string& road, const std::string& run,
                          const std::vector<Store>& stores) {
  const std::string text = worldText(stores);
  const std::string path = folder + "/" + road + "." + run + ".expected";
  const auto read = platform::fs::readFile(path, kMaxOutput);
  const std::string expected = read.valueOr("");
  // A match needs a readable expected file; the stale .actual is then removed, and a failed
  // removal is ignored through ec.
  if (read && text == expected) {
    std::error_code ec;
    std::filesystem::remove(folder + "/" + road + "." + run + ".actual", ec);
    return text;
  }
  std::ofstream(folder + "/" + road + "." + run + ".actual") << text;
  const std::vector<std::string> want = linesOf(expected), got = linesOf(text);
  std::string store = "?", where;
  size_t storeLine = 0;
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string* w = i < want.size() ? &want[i] : nullptr;
    const std::string* g = i < got.size() ? &got[i] : nullptr;
    if (w && g && *w == *g) {
      if (w->rfind("== ", 0) == 0) {
        store = w->substr(3);
        storeLine = 0;
      } else {
        ++storeLine;
      }
      continue;
    }
    where = "store " + store + ", line " + std::to_string(storeLine + 1) + ": expected '" + (w ? *w : "(end)") +
            "', found '" + (g ? *g : "(end)") + "'";
    break;
  }
  // Multiset difference: each found line cancels one expected copy, so a duplicated line shows up
  // once as extra.
  std::multiset<std::string> missing(want.begin(), want.end()), extra;
  for (const std::string& l : got) {
    auto it = missing.find(l);
    if (it != missing.end()) missing.erase(it);
    else extra.insert(l);
  }
  std::string lines;
  for (const std::string& l : missing) lines += "  - " + l + "\n";
  for (const std::string& l : extra) lines += "  + " + l + "\n";
  // An unreadable expected file replaces the first-difference text with the read error.
  if (!read) where = "no expected text: " + read.error().text();
  ADD_FAILURE() << road << " after run " << run << " differs from " << path << "\n"
                << where << "\n"
                << lines << "the world's text is in " << road << "." << run << ".actual beside it";
  return text;
}

std::string lifecycleFaults() {
  std::string out;
  const platform::Home home = platform::Home::current();
  if (std::filesystem::exists(home.path() + "/outside/sync20")) {
    auto c = outside::Control::open(home, "sync20");
    // A control that does not open or a journal that cannot be read gives an empty list, so no
    // fault is reported for it.
    for (const auto& e : c ? c->journal().entries().valueOr({}) : std::vector<outside::JournalEntry>{}) {
      if (e.result == "16392") out += "SYNC20 " + e.call + " (" + e.subject + ") called outside a HotSync\n";
      if (e.call == "end" && e.result != "0") out += "a HotSync of " + e.subject + " ended with " + e.args + "\n";
    }
  }
  if (std::filesystem::exists(home.path() + "/outside/orgapi32")) {
    auto c = outside::Control::open(home, "orgapi32");
    int sessions = 0;
    for (const auto& e : c ? c->journal().entries().valueOr({}) : std::vector<outside::JournalEntry>{}) {
      // Counts an org.101 without arguments and with a non-zero result as an open and an org.102
      // returning "1" as a close; two opens and one close report 1 left open.
      if (e.call == "org.101" && e.args.empty() && e.result != "0") ++sessions;
      if (e.call == "org.102" && e.result == "1") --sessions;
      if (e.args.find("unreleased=") != std::string::npos)
        out += "Organizer records left held: " + e.call + " " + e.subject + " " + e.args + "\n";
    }
    if (sessions != 0) out += "Organizer sessions left open: " + std::to_string(sessions) + "\n";
  }
  return out;
}

// systemA 0 keeps every row. Rows are keyed by section type, so a later row of the same type
// replaces an earlier one.
std::map<int, int64_t> sectionPairs(int systemA, int systemB) {
  std::map<int, int64_t> out;
  auto store = cvengine::Store::open(platform::Home::current());
  EXPECT_TRUE(store.ok()) << store.error().text();
  if (!store) return out;
  auto rows = store->sectionPairs();
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  for (const cvengine::SectionPairRow& p : rows.valueOr({})) {
    if (systemA == 0 || (p.systemA == systemA && p.systemB == systemB)) out[p.type] = p.id;
  }
  return out;
}

void storeAccount(int64_t systemPair, const std::string& user, const std::string& password) {
  const auto stored = setup::storeAccount(systemPair, user, password);
  // ASSERT in a void helper returns from this function only; the calling test goes on unless it
  // checks HasFailure().
  ASSERT_TRUE(stored.ok()) << stored.error().text();
}

namespace {

// Writes (side A, side B) summed over the summaries "pair N: read …, wrote A/B, …" of a run's output; {-1, -1}
// when it printed none.
std::pair<int, int> writesOf(const std::string& out) {
  std::pair<int, int> sum{-1, -1};
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(", wrote ");
    int a = 0, b = 0;
    // Only lines starting "pair " and holding ", wrote A/B" with two integers count.
    if (line.rfind("pair ", 0) != 0 || at == std::string::npos ||
        std::sscanf(line.c_str() + at, ", wrote %d/%d", &a, &b) != 2)
      continue;
    // max(sum, 0) turns the initial -1 into 0 at the first summary: wrote 2/0 and wrote 1/3 give
    // {3, 3}.
    sum = {std::max(sum.first, 0) + a, std::max(sum.second, 0) + b};
  }
  return sum;
}

}  // namespace

SyncRun sync(int64_t sectionPair) { return sync(std::vector<int64_t>{sectionPair}); }

// Runs under kToolBoundMs; a killed run prints no summary, so its writes stay {-1, -1}.
SyncRun sync(const std::vector<int64_t>& sectionPairs) {
  SyncRun s;
  std::vector<std::string> args = {"sync"};
  for (int64_t id : sectionPairs) args.push_back(std::to_string(id));
  s.ran = run("cvengine-tool", args);
  std::tie(s.writesA, s.writesB) = writesOf(s.ran.out);
  return s;
}

Pass syncPass(const std::string& road, const std::string& what, const std::map<int, int64_t>& pairs,
              bool expectFailure) {
  Pass pass;
  const auto started = std::chrono::steady_clock::now();
  // The pairs in turn, in one process (a process start under the sanitizers costs more than a small pair's run).
  std::vector<int64_t> ids;
  // The ids go in the map's key order, by section type, not in the order the pairs were made.
  for (const auto& [type, id] : pairs) ids.push_back(id);
  const SyncRun s = sync(ids);
  pass.out = s.ran.out;
  pass.status = s.ran.status;
  // No summary (-1) is clamped to 0, so such a pass counts as writing nothing.
  pass.writesA = std::max(s.writesA, 0);
  pass.writesB = std::max(s.writesB, 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("%s road, %s: %lld ms\n", road.c_str(), what.c_str(), static_cast<long long>(ms.count()));
  // With expectFailure the status is returned unchecked, for the caller to judge.
  if (!expectFailure) {
    EXPECT_EQ(pass.status, 0) << road << ", " << what << ":\n" << pass.out;
  }
  return pass;
}

}  // namespace testing::world
