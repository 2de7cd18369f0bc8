// File: testing/outside_world/world.h
// One world of stand-ins for the end-to-end roads, set up in the current test's home as an installer and a
// user would: modules registered by comreg from their absolute paths, every stand-in seeded from the text
// fixtures under testing/fixtures/outside/<stand-in>/, the CAP server stand-in started as a process of its
// own. Every program the world runs has a bound; one past it is killed by its process id and named in the
// failure. After each run every store is dumped by its stand-in's tool, brought to a canonical text (ids and
// write times left out, records sorted) and compared with the road's expected text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/base/process.h"
#include "platform/base/result.h"

namespace testing::world {

// Bounds of the world's processes (a run under the sanitizers on a busy machine stays well inside them).
inline constexpr int kToolBoundMs = 120000;
inline constexpr int kStartBoundMs = 30000;

// What a program printed (stdout and stderr together) and its exit status (-1 when it was killed or did not
// end normally).
struct Ran {
  int status = -1;
  std::string out;
};

// Runs program (a name of the test's bin/ folder, or an absolute path) with its arguments, each one word, from
// the test root, its output kept in <root>/logs/. A run past boundMs is killed by its process id; the result
// then holds -1 and a text naming the program, its pid and the bound.
Ran run(const std::string& program, const std::vector<std::string>& args, int boundMs = kToolBoundMs);
// The same, given up early when gone() names something the program waits on that has ended (a HotSync Manager
// killed during the HotSync it was asked for): the program is then killed by its process id, and the result
// holds -1 and a text naming the program and what ended.
Ran run(const std::string& program, const std::vector<std::string>& args, int boundMs,
        const std::function<std::string()>& gone);

// How many programs run() and startBackground() have started in this process (the costly part of a road under
// the sanitizers: each start loads and relocates the program and its modules).
int programsStarted();

// A program run in the background (the CAP server stand-in, HotSync Manager), stopped by its process id.
class Background {
 public:
  Background() = default;
  Background(std::string name, platform::process::Process process);
  Background(Background&&) = default;
  Background& operator=(Background&&) = default;
  ~Background();
  int pid() const { return process_.pid(); }
  bool running();
  // SIGTERM, then killed after boundMs; a process that had to be killed is reported as a failure naming it.
  void stop(int boundMs = 5000);
  // Waits up to boundMs for the program to end by itself: its exit code, or -1 when it still runs (it is left
  // running; stop() ends it) or its code cannot be read.
  int waitExit(int boundMs);

 private:
  std::string name_;
  platform::process::Process process_;
};

// Starts program of the test's bin/ folder with its arguments in the background (output to <root>/logs/), with
// the show state its first window takes (hidden by default; a program a user works in is started with
// platform::process::kShowDefault, as a desktop shortcut starts it).
platform::Result<Background> startBackground(const std::string& program, const std::vector<std::string>& args,
                                             int show = platform::process::kShowHide);

// The source folder of the stand-ins' fixtures (testing/fixtures/outside) and the road's expected texts.
std::string fixtures();
std::string expectedFolder();

// `outsidectl <stand-in> <verb> [args…]` run in this process: the stand-in's own control code, the same texts
// and exit status as the program, without a process start per verb (the stand-ins nimbo, userdata, hotsync,
// sync20, act, org and wab; a verb that waits on another process, `hotsync sync`, belongs in run()).
Ran ctl(const std::vector<std::string>& args);

// Seeds a stand-in from a fixture: runs `outsidectl <ctl…> <fixtures()/file>` (through ctl()) (file may be an absolute
// path); a line its loader refuses fails the seeding with a text naming the fixture file and its line.
platform::Result<void> seed(const std::vector<std::string>& ctl, const std::string& file);

// A store of the world: its name in diffs, and how to read its canonical text now (in the current home).
struct Store {
  std::string name;
  std::function<std::string()> text;
};

// Canonical texts of the stand-ins' dumps. A dump is a list of records, each a header line and indented
// lines below it: the header's id (word `idWord`, 0-based, -1 for none) is dropped, the lines matching a
// volatile pattern are dropped, every other occurrence of a record's id is written "<id>", and the records are
// sorted by their text. Lines outside records are kept as they are.
struct Canon {
  std::vector<std::string> headers;       // the first word of a record's header line
  int idWord = 1;                         // the id's word in a header
  std::vector<std::string> dropWords;     // header words starting with one of these are dropped ("cn=")
  std::vector<std::string> volatileLines; // record lines starting with one of these are dropped
  std::vector<std::string> dropTop;       // top lines starting with one of these are dropped
};
std::string canonical(const std::string& dump, const Canon& canon);

// Every store's text under "== <name>" headings.
std::string worldText(const std::vector<Store>& stores);

// Compares the world's text with <expectedFolder()>/<road>.<run>.expected: a mismatch fails naming the store
// and the line of the first difference, lists the lines missing and extra, and leaves the text found in
// <road>.<run>.actual beside it (copy it over the .expected to change the expectation on purpose). Returns
// the world's text.
std::string expectWorld(const std::string& road, const std::string& run, const std::vector<Store>& stores);
// The same against the expected texts of another folder.
std::string expectWorldIn(const std::string& folder, const std::string& road, const std::string& run,
                          const std::vector<Store>& stores);

// The journals' lifecycle faults: SYNC20 calls outside a HotSync, handles or conduits left open at a HotSync's
// end, Organizer sessions left open or records left held. One line per fault, empty when none.
std::string lifecycleFaults();

// The engine's section pairs of the current home by section type (what `cvengine-tool pairs` lists, read from the
// engine's store in this process); only those of systems a and b when they are given.
std::map<int, int64_t> sectionPairs(int systemA = 0, int systemB = 0);

// Stores the online side's account (user, password) for the system pair, as the product's account dialog does.
void storeAccount(int64_t systemPair, const std::string& user, const std::string& password);

// `cvengine-tool sync PAIR`: the run's output; writes (side A, side B) parsed from its summary, {-1, -1} when
// it printed none.
struct SyncRun {
  Ran ran;
  int writesA = -1, writesB = -1;
};
SyncRun sync(int64_t sectionPair);
// `cvengine-tool sync PAIR…`: the pairs in turn in one process; the writes summed over their summaries.
SyncRun sync(const std::vector<int64_t>& sectionPairs);

// One pass of a road: one `cvengine-tool sync` of every section pair, in turn. Its output, the writes summed,
// its exit status (0 when every pair's run completed, 1 when any failed); a failed run fails the test unless
// expectFailure. Prints the pass's time under the road's name.
struct Pass {
  int status = 0;
  int writesA = 0, writesB = 0;
  std::string out;
};
Pass syncPass(const std::string& road, const std::string& what, const std::map<int, int64_t>& pairs,
              bool expectFailure = false);

}  // namespace testing::world
