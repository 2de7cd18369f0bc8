// cvengine-tool: the engine's store from the command line, for people and test fixtures.
//
//   cvengine-tool register {CLSID}…           register connectors
//   cvengine-tool register-translator MODULE ITB  register a translator plug-in with its table
//   cvengine-tool discover [N,N…]             register every connector of these product categories
//   cvengine-tool systems                     list the registered systems
//   cvengine-tool pairs [add A B [--enabled]] list the section pairs, or pair two systems
//   cvengine-tool pairs --sections            each section pair's sections and the others each side offers
//   cvengine-tool dump storage|settings       print the connectors' stored values, or the engine settings
//   cvengine-tool sync PAIR [PAIR…]           run the records of section pairs in turn, unattended
//   cvengine-tool reset PAIR                  forget a section pair's history (the next run is a slow sync)
//   cvengine-tool settings FILE|-             run a settings script (settings_core.h) from a file or stdin
//   cvengine-tool COMMAND … + COMMAND …       several commands in turn in one process
//
// Exit status: 0 done, 1 the operation failed (the reason is printed), 2 bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/engine_binding.h"
#include "engine/engine.h"
#include "engine/registration.h"
#include "engine/store.h"
#include "engine/translator_registration.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/sync/tables_itb.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/text.h"

namespace {

using namespace cvengine;

constexpr const char* kUsage =
    "usage: cvengine-tool COMMAND [ARGUMENTS]\n"
    "\n"
    "  register {CLSID}...          registers the connector of each class in turn (its table goes into\n"
    "                               engine.db); the first that fails stops the command\n"
    "  register-translator MODULE ITB  registers the translator plug-in MODULE (ordinals 1-4) with the table\n"
    "                               in file ITB; a refused module or table changes nothing\n"
    "  discover [N,N...]            registers every connector of these product categories (default 0,7,201)\n"
    "  systems                      lists the registered systems\n"
    "  pairs                        lists the section pairs in the engine's order\n"
    "  pairs add A B [--enabled]    pairs system A with system B, one section pair per shared section type\n"
    "  pairs --sections             lists each section pair with the section of each side and the other\n"
    "                               sections of that type each side offers (settings: sections PAIR A B)\n"
    "  dump storage                 prints the connectors' committed stored values\n"
    "  dump settings                prints the engine's settings\n"
    "  sync PAIR [PAIR...]          synchronises the records of section pair PAIR (an id from 'pairs'),\n"
    "                               unattended, as user \"default\"; prints the run log and a summary;\n"
    "                               more pairs run in turn in this one process, each whatever the one\n"
    "                               before it did (the status is 1 when any failed)\n"
    "  reset PAIR                   forgets the history of section pair PAIR: its next run is a slow sync\n"
    "  settings FILE|-              runs a settings script from FILE or standard input (at most 1 MiB), one\n"
    "                               command a line ('#' starts a comment; SP is a system pair id):\n"
    "      pair add A B [on|off]                 pairs system A with system B; prints the system pair id\n"
    "      pair remove SP                        removes it, its section pairs and their history\n"
    "      enable PAIR on|off                    enables or disables a section pair\n"
    "      sections PAIR A-SECTION B-SECTION     pairs other sections (id or name) of the two systems; the\n"
    "                                            pair's history is forgotten: the next run matches by values\n"
    "      system-text SP A|B TEXT               the install kind a side's connector is told (\"97GS\")\n"
    "      direction SP two-way|a-to-b|b-to-a\n"
    "      policy SP default|ask|prefer-a|prefer-b|keep-both|skip\n"
    "      guard SP MINIMUM PERCENT              delete confirmation thresholds\n"
    "      datafile SP A|B PATH                  a side's data file\n"
    "      filter SP calendar-back|calendar-ahead|fan-out DAYS|\"\"  a window in days (\"\" removes it),\n"
    "      filter SP skip-completed on|off       or whether completed to-dos are left out\n"
    "      option SP A|B KEY VALUE               a connector option in the side's storage\n"
    "      reset PAIR                            as the reset command\n"
    "      map PAIR LABEL-A LABEL-B|-            pairs side A's field with side B's (- leaves it unmapped); the\n"
    "                                            links are kept, the newly paired fields compared anew\n"
    "      map-default PAIR                      back to the default field map\n"
    "      fields PAIR                           prints the field map, \"LABEL-A = LABEL-B\" per line\n"
    "      conflicts PAIR                        lists the losing versions kept in PAIR's conflict journal\n"
    "      restore ID                            writes losing version ID back at the next run, as a change\n"
    "                                            of the side it came from\n"
    "      discard ID                            drops losing version ID without writing it\n"
    "      show SP                               prints the pair's settings\n"
    "      handheld apply SP MODULE              applies the HotSync set-up of SP (a pair with the handheld\n"
    "                                            connector) with the class of link server MODULE\n"
    "                               the first faulty line stops the script; the lines before it have taken\n"
    "                               effect\n"
    "  COMMAND ... + COMMAND ...    runs the commands in turn in this one process; the first that fails\n"
    "                               stops the rest\n"
    "  --help                       prints this text\n"
    "\n"
    "The store is <platform home>/cvengine/engine.db ($NIMBO_HOME).\n"
    "Exit status: 0 done, 1 the operation failed (for sync: also cancelled or records skipped), 2 bad command\n"
    "line.\n";

// Every command-line error goes through here: the reason, then the whole usage text, both on
// standard error, and the status 2 that callers return as it is.
int usage(const std::string& why) {
  std::fprintf(stderr, "cvengine-tool: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Failures of the store or of an operation print only the error's text and give status 1, which
// keeps 2 for a bad command line.
int failed(const platform::Error& e) {
  std::fprintf(stderr, "cvengine-tool: %s\n", e.text().c_str());
  return 1;
}

// A value as printed: numbers bare, texts quoted with \\, \" and non-printing bytes escaped.
std::string shown(const StoredValue& v) {
  // Numbers print bare and texts always quoted, so the number 5 and the text "5" can be told apart
  // in a dump.
  if (v.isNumber) return std::to_string(v.number);
  std::string out = "\"";
  // The byte is taken as unsigned char so that bytes from 0x80 up compare as 128-255 and are
  // copied unchanged, not treated as negative and escaped.
  for (unsigned char c : v.text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The largest settings script read.
constexpr size_t kMaxScriptBytes = size_t{1} << 20;

bool parseInt(std::string_view s, int32_t* out) {
  // The empty check matters because strtol on "" returns 0 with end at the terminator, which would
  // pass the test below; ten characters are enough for 2147483647, the largest value accepted.
  if (s.empty() || s.size() > 10) return false;
  char* end = nullptr;
  // strtol needs a NUL-terminated string, and a string_view need not end in one: a slice of the
  // discover list "0,7" stops at the comma.
  std::string copy(s);
  long v = std::strtol(copy.c_str(), &end, 10);
  // end must reach the terminator, so trailing text such as "12x" fails, and the sign test refuses
  // "-3"; the accepted range is 0 to 2147483647.
  if (*end != '\0' || v < 0 || v > 0x7FFFFFFF) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// A section pair id: a positive decimal number.
bool parsePair(std::string_view s, int64_t* out) {
  int32_t v = 0;
  // Zero is refused here because parseInt accepts it, so "reset 0" is a command-line error (status
  // 2) and never reaches the store.
  if (!parseInt(s, &v) || v == 0) return false;
  *out = v;
  return true;
}

// Standard input, at most kMaxScriptBytes; errc::kBadFormat past that, as readFile answers for a file.
platform::Result<std::string> readStdin() {
  std::string text;
  char buffer[65536];
  size_t n = 0;
  // The input is read in 64 KiB chunks until fread returns 0, which happens both at end of file
  // and on a read error.
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    // The size test comes before the append, so the text never exceeds kMaxScriptBytes: a script
    // of exactly 1 MiB is read, one byte more is refused.
    if (text.size() + n > kMaxScriptBytes) {
      return platform::Error(platform::errc::kBadFormat, "the settings script on standard input is larger than " +
                                                          std::to_string(kMaxScriptBytes) + " bytes");
    }
    text.append(buffer, n);
  }
  // A zero from fread does not tell end of file from a failure; ferror separates them, so a failed
  // read is not taken for a shorter script.
  if (std::ferror(stdin)) {
    return platform::Error(platform::errc::kReadFault, "cannot read the settings script from standard input");
  }
  return text;
}

int syncPair(Store& store, int64_t pair) {
  cvengine::sync::RunReport report;
  // The run is made as user "default" with empty options, and the report is filled whatever the
  // run's result, which is why its log is printed before the result is judged.
  int32_t r = cvengine::sync::runPairStandalone(store, pair, "default", {}, &report);
  // The log goes to standard output even for a failed run, so a connector's own reason (such as a
  // failed Initialize) still reaches the user.
  for (const std::string& line : report.log) std::printf("%s\n", line.c_str());
  // kCodeRecordsSkipped counts as a finished run: its summary prints and only then the failure
  // count with status 1, while any other non-zero code prints no summary at all.
  if (r != 0 && r != kCodeRecordsSkipped) {
    std::fprintf(stderr, "cvengine-tool: sync of section pair %lld failed: %d %s\n", static_cast<long long>(pair), r,
                 engineCodeText(r).c_str());
    return 1;
  }
  // Each two-element array prints as first/second, e.g. read {2, 1} and writes {1, 2} give "read
  // 2/1, wrote 1/2"; ", slow sync" is added when either slow flag is set.
  std::printf("pair %lld: read %zu/%zu, wrote %zu/%zu, %zu conflicts, %zu deletions held%s\n",
              static_cast<long long>(pair), report.read[0], report.read[1], report.writes[0], report.writes[1],
              report.conflicts, report.held, report.slow[0] || report.slow[1] ? ", slow sync" : "");
  if (r == kCodeRecordsSkipped) {
    std::fprintf(stderr, "cvengine-tool: sync of section pair %lld: %zu records failed: %s\n",
                 static_cast<long long>(pair), report.failures, engineCodeText(r).c_str());
    return 1;
  }
  return 0;
}

int systems(Store& store) {
  auto rows = store.systems();
  if (!rows) return failed(rows.error());
  for (const SystemRow& s : *rows) {
    // The third column is the system's CLSID, or its kind when the CLSID is empty.
    std::printf("%d\t\"%s\"\t%s\t%d sections\t%s\n", s.id, s.name.c_str(), s.clsid.empty() ? s.kind.c_str() : s.clsid.c_str(),
                s.sectionCount, s.available ? "available" : "not available");
  }
  return 0;
}

int pairs(Store& store) {
  auto rows = store.sectionPairs();
  if (!rows) return failed(rows.error());
  for (const SectionPairRow& p : *rows) {
    // The direction code indexes this array only when it is 0-2; any other value prints "?"
    // instead of reading past the end.
    static const char* const kDirections[] = {"two-way", "A to B", "B to A"};
    std::printf("%lld\tsystems %d-%d\tsection type %d\t\"%s\"\t%s\t%s%s\n", static_cast<long long>(p.id), p.systemA,
                p.systemB, p.type, p.name.c_str(), p.enabled ? "enabled" : "disabled",
                p.direction < 3 ? kDirections[p.direction] : "?", p.hotsync ? "\tHotSync" : "");
  }
  return 0;
}

// Each section pair with the section of each side by id and name, then the other sections of that type each
// side offers ("A offers 3 \"Anniversary\", 7 \"Planner\"").
int pairSections(Store& store) {
  auto rows = store.sectionPairs();
  if (!rows) return failed(rows.error());
  // Each system's table is read from the store at most once per listing, since several section
  // pairs can share a system.
  std::map<int32_t, connectors::table::Table> tables;
  auto tableOf = [&](int32_t system) -> const connectors::table::Table* {
    if (!tables.count(system)) {
      auto t = store.systemTable(system);
      // A table that cannot be read is not cached: it is asked for again at the next pair, and
      // meanwhile that side's sections show as "?".
      if (!t) return nullptr;
      tables[system] = std::move(*t);
    }
    // std::map nodes do not move when later systems are inserted, so the pointers handed out stay
    // valid for the whole loop.
    return &tables[system];
  };
  // A section prints as its id plus its quoted name, or "?" when the table or the section is
  // missing, e.g. 7 "Planner".
  auto name = [](const connectors::table::Table* t, int32_t id) {
    const connectors::table::Section* s = t ? t->section(id) : nullptr;
    return std::to_string(id) + " \"" + (s ? s->name : std::string("?")) + "\"";
  };
  for (const SectionPairRow& p : *rows) {
    const connectors::table::Table* t[2] = {tableOf(p.systemA), tableOf(p.systemB)};
    std::string line = std::to_string(p.id) + "\tA " + name(t[0], p.sectionA) + "\tB " + name(t[1], p.sectionB);
    for (int side = 0; side < 2; ++side) {
      if (!t[side]) continue;
      std::string others;
      for (const connectors::table::Section& s : t[side]->sections) {
        // Only sections of the pair's own type count, and the section already paired on that side
        // is left out of its offers.
        if (s.type != p.type || s.id == (side == 0 ? p.sectionA : p.sectionB)) continue;
        others += (others.empty() ? "" : ", ") + name(t[side], s.id);
      }
      // The "A offers" or "B offers" column appears only when that side has other sections to
      // offer.
      if (!others.empty()) line += std::string("\t") + (side == 0 ? "A" : "B") + " offers " + others;
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// One command of the command line, on the open store: its exit status.
int runCommand(Store& store, const std::vector<std::string>& args) {
  // args always holds at least one word here, because main refuses empty commands before any
  // command runs.
  const std::string& command = args[0];

  if (command == "register") {
    if (args.size() < 2) return usage("register takes one CLSID or more");
    // All connectors of one register command share this single hub, built on the store's storage
    // with storageScope(0, 'A', "default").
    auto hub = std::make_shared<ServiceHub>(&store.storage(), storageScope(0, 'A', "default"));
    // In turn; the first that fails stops the command (those before it stay registered).
    for (size_t i = 1; i < args.size(); ++i) {
      auto r = registerConnector(store, args[i], hub);
      if (!r) return failed(r.error());
      // "unchanged" marks a registration the store already had as it was (changed is false), not a
      // failure.
      std::printf("%s system %d \"%s\" with %zu sections\n", r->changed ? "registered" : "unchanged", r->systemId,
                  r->name.c_str(), r->sections);
    }
    return 0;
  }
  if (command == "register-translator") {
    if (args.size() != 3) return usage("register-translator takes a module and a table file");
    auto r = registerTranslator(store, args[1], args[2]);
    if (!r) return failed(r.error());
    // The translators' table is refreshed after a successful registration; a failed refresh ends
    // the command with status 1 before the summary line.
    if (auto t = sync::refreshTablesItb(store); !t) return failed(t.error());
    std::printf("%s translator system %d \"%s\" with %zu sections\n", r->changed ? "registered" : "unchanged",
                r->systemId, r->name.c_str(), r->sections);
    return 0;
  }
  if (command == "discover") {
    if (args.size() > 2) return usage("discover takes one list of categories");
    ProductSet products = desktopProductSet();
    if (args.size() == 2) {
      // A given list replaces the default set entirely rather than adding to it.
      products = ProductSet(1);
      std::string_view list = args[1];
      while (!list.empty()) {
        size_t comma = list.find(',');
        int32_t n = 0;
        // Each comma-separated item must parse and be accepted by add: "0,7,201" walks 0, 7, 201,
        // while an empty item as in "0,,7" or ",7" is a usage error; a trailing comma as in "0,"
        // simply ends the list.
        if (!parseInt(list.substr(0, comma), &n) || !products.add(static_cast<uint32_t>(n))) {
          return usage("bad category list '" + args[1] + "'");
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
    auto hub = std::make_shared<ServiceHub>(&store.storage(), storageScope(0, 'A', "default"));
    auto d = discover(store, products, hub);
    if (!d) return failed(d.error());
    for (const Registration& r : d->registered) {
      std::printf("%s system %d \"%s\"\n", r.changed ? "registered" : "unchanged", r.systemId, r.name.c_str());
    }
    // Connectors reported unavailable are printed, but the command still succeeds.
    for (const std::string& u : d->unavailable) std::printf("not available: %s\n", u.c_str());
    return 0;
  }
  if (command == "systems") {
    if (args.size() != 1) return usage("systems takes no arguments");
    return systems(store);
  }
  if (command == "pairs") {
    if (args.size() == 1) return pairs(store);
    if (args.size() == 2 && args[1] == "--sections") return pairSections(store);
    int32_t a = 0, b = 0;
    // --enabled counts only as the fifth word; a fifth word that is anything else fails the check
    // below.
    bool enabled = args.size() == 5 && args[4] == "--enabled";
    // The test order reads args[2] and args[3] only after the word count is known to be 4 or 5, so
    // "pairs add 1" is a usage error, not an out-of-range read.
    if (args[1] != "add" || (args.size() != 4 && !enabled) || !parseInt(args[2], &a) || !parseInt(args[3], &b)) {
      return usage("pairs add takes two system ids and an optional --enabled");
    }
    auto id = store.addSystemPair(a, b, enabled);
    if (!id) return failed(id.error());
    std::printf("system pair %lld\n", static_cast<long long>(*id));
    return 0;
  }
  if (command == "dump") {
    if (args.size() != 2) return usage("dump takes what to dump: storage or settings");
    if (args[1] == "storage") {
      // Only committed values are listed.
      auto rows = store.storage().committed();
      if (!rows) return failed(rows.error());
      for (const StorageRow& r : *rows) {
        std::printf("%s\t[%s]\t%s = %s\n", r.scope.c_str(), r.section.c_str(), r.key.c_str(), shown(r.value).c_str());
      }
      return 0;
    }
    if (args[1] == "settings") {
      // Exactly these six settings print; an unset one (an empty inner optional) is skipped, while
      // a store error stops the command with status 1.
      for (const char* key : {"tables_path", "cnt_path", "bak_path", "title", "products", "visible_options"}) {
        auto v = store.setting(key);
        if (!v) return failed(v.error());
        if (*v) std::printf("%s = %s\n", key, (*v)->c_str());
      }
      return 0;
    }
    return usage("cannot dump '" + args[1] + "'");
  }
  if (command == "sync") {
    // Every id is checked before the first run, so a typing error runs nothing.
    std::vector<int64_t> pairs;
    for (size_t i = 1; i < args.size(); ++i) {
      int64_t pair = 0;
      if (!parsePair(args[i], &pair)) return usage("sync takes one section pair id or more: '" + args[i] + "' is none");
      pairs.push_back(pair);
    }
    if (pairs.empty()) return usage("sync takes one section pair id or more");
    int status = 0;
    // Every pair runs whatever the one before it did, and the status becomes 1 as soon as any of
    // them fails.
    for (int64_t pair : pairs) {
      if (syncPair(store, pair) != 0) status = 1;
      // Standard output is flushed after each pair so that its log and summary appear before the
      // next pair's messages on unbuffered standard error.
      std::fflush(stdout);
    }
    return status;
  }
  if (command == "reset") {
    int64_t pair = 0;
    if (args.size() != 2 || !parsePair(args[1], &pair)) return usage(command + " takes one section pair id");
    if (auto r = cvengine::sync::resetPair(store, pair); !r) {
      std::fprintf(stderr, "cvengine-tool: reset of section pair %lld failed: %s\n", static_cast<long long>(pair),
                   r.error().text().c_str());
      return 1;
    }
    std::printf("section pair %lld reset: its next run is a slow sync\n", static_cast<long long>(pair));
    return 0;
  }
  if (command == "settings") {
    if (args.size() != 2) return usage("settings takes a script file, or - for standard input");
    // A file is read with the same kMaxScriptBytes bound as standard input, so both ways in accept
    // the same largest script.
    auto script = args[1] == "-" ? readStdin() : platform::fs::readFile(args[1], kMaxScriptBytes);
    if (!script) return failed(script.error());
    // Each line as it is printed, so a script that fails later has still told what it did.
    auto done = cvengine::sync::runSettingsScript(store, *script, [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
    // Pairs and maps the script changed (also the lines before a faulty one) reach the translators' table.
    if (auto t = sync::refreshTablesItb(store); !t)
      std::fprintf(stderr, "cvengine-tool: %s\n", t.error().text().c_str());
    // A failed table refresh is only printed; the exit status follows the script's own result.
    if (!done) return failed(done.error());
    return 0;
  }
  return usage("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0], the program's name, is left out, so args[0] is the first command word.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Commands joined by the word "+" run in turn in this one process (an installer's registrations and its
  // settings script at once); the first that fails stops the rest.
  std::vector<std::vector<std::string>> commands(1);
  for (const std::string& a : args) {
    if (a == "+")
      commands.emplace_back();
    else
      commands.back().push_back(a);
  }
  // Every command is checked before the store opens, so "pairs +" or a leading "+" gives status 2
  // without touching the store.
  for (const auto& c : commands)
    if (c.empty()) return usage("an empty command before or after '+'");
  // The store is opened once for all commands, so each command sees what the ones before it
  // changed.
  auto store = Store::open(platform::Home::current());
  if (!store) return failed(store.error());
  for (const auto& c : commands) {
    const int status = runCommand(*store, c);
    std::fflush(stdout);
    // The failing command's own status, 1 or 2, becomes the exit status, and no later command
    // runs.
    if (status != 0) return status;
  }
  return 0;
}
