// File: bench/hotsync_road/hotsync_road.cpp
// hotsync_road_bench [records per database, default 1000]: a HotSync of four handheld databases (date book,
// address book, to-do list, memo pad; mail and expense have no pair) through HotSync Manager's runner, the six
// conduits, the notify module and the link server, against the same four section pairs run by the engine's
// ordinal 31 in one engine session, each a first synchronisation from the service to an empty handheld, in a
// copy of one prepared home, alternating (HOTSYNC_ROAD_RUNS times, default 5). Prints each pair of runs, the
// medians, their ratio, and the time the bridge adds per database, then the same for the runs' processor time
// (steadier on a busy machine); a run that leaves the handheld without every record fails the program.
//
// Each measured run is a process of its own (this program with --run hotsync|direct HOME, under the command
// HOTSYNC_ROAD_WRAP names when set); the CAP server stand-in serves it from this process. The programs and
// modules come from the build's program folder, linked into a temporary folder with a settings file of its own.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connectors/common/engine_binding.h"
#include "cvutil/hotsync_registry.h"
#include "account/password_cipher.h"
#include "outside/common/text.h"
#include "outside/hotsync/api.h"
#include "outside/hotsync/fixture.h"
#include "outside/nimbo/api.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/sync20/fixture.h"
#include "outside/userdata/fixture.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/process.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "Ann";
constexpr const char* kOnline = "{62C4A91B-E6FF-4F83-8C22-16E220B1ACFF}";
constexpr const char* kHandheld = "{7EBB4A80-E772-11D2-9068-00104B94F2FF}";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "hotsync_road_bench: %s\n", why.c_str());
  std::exit(1);
}
template <typename T>
T must(platform::Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text());
  return std::move(*r);
}
void must(platform::Result<void> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text());
}

const std::string& bin() {
  static const std::string& folder = *new std::string([] {
    // A measured run uses the folder its parent made.
    if (const char* made = std::getenv("HOTSYNC_ROAD_BIN")) return std::string(made);
    char pattern[] = "/tmp/hotsync-road-bin-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    std::string dir = std::string(pattern) + "/";
    for (const auto& entry : fs::directory_iterator(NIMBO_HOTSYNC_ROAD_BIN)) {
      if (!entry.is_regular_file() || entry.path().filename() == "NimboSettings.cfg") continue;
      std::error_code ec;
      fs::create_hard_link(entry.path(), dir + entry.path().filename().string(), ec);
      if (ec) fs::copy_file(entry.path(), dir + entry.path().filename().string());
    }
    ::setenv("HOTSYNC_ROAD_BIN", dir.c_str(), 1);
    return dir;
  }());
  return folder;
}

void useHome(const std::string& home) { ::setenv("NIMBO_HOME", home.c_str(), 1); }

int runProgram(const std::string& program, const std::string& args) {
  auto p = must(platform::process::start(program, args, platform::process::kShowDefault, false), "start " + program);
  (void)p.wait(3'600'000);
  return static_cast<int>(p.exitCode().valueOr(-1));
}
void tool(const std::string& name, const std::string& args) {
  if (runProgram(bin() + name, name + " " + args) != 0) die(name + " " + args + " failed");
}

void writeSettings(uint16_t port) {
  const std::string cfg = "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\n[Connection]\n"
                          "Server URL=127.0.0.1\nPort=" + std::to_string(port) +
                          "\nURI=/cap\nUse Secure Connection=0\nSave CAP Messages=0\n";
  must(platform::fs::writeFile(bin() + "NimboSettings.cfg", cfg), "settings file");
}

// The service's text form with n items in each of the four classes.
std::string serviceItems(int n) {
  namespace t = outside::text;
  std::string out = "account Ann password=pw seen=0\n";
  for (int cls = 1; cls <= 4; ++cls)
    out += "counter Ann " + std::to_string(cls) + " next=" + std::to_string(100 + 10 * (n + 1)) + " step=10\n";
  for (int cls = 1; cls <= 4; ++cls) {
    for (int i = 1; i <= n; ++i) {
      const std::string cn = std::to_string(100 + 10 * i);
      char day[16];
      std::snprintf(day, sizeof day, "2025%02d%02d", 1 + (i / 28) % 12, 1 + i % 28);
      out += "item Ann " + std::to_string(cls) + " S" + std::to_string(cls) + "-" + std::to_string(i) + " created=" +
             cn + " cn=" + cn + "\n";
      auto pair = [&](const char* name, const std::string& value) { out += "  pair " + t::word(name) + " " + t::word(value) + "\n"; };
      const std::string tag = std::to_string(i);
      switch (cls) {
        case outside::nimbo::kAppointments:
          pair("SUMMARY", "Meeting " + tag);
          pair("DTSTART", std::string(day) + "T090000");
          pair("DTEND", std::string(day) + "T100000");
          break;
        case outside::nimbo::kTasks:
          pair("SUMMARY", "Task " + tag);
          pair("PRIORITY", std::to_string(1 + i % 5));
          break;
        case outside::nimbo::kContacts:
          pair("Family-Name", "Person" + tag);
          pair("Given-Name", "Pat");
          break;
        default:
          pair("BODY", "Note " + tag);
      }
    }
  }
  return out;
}

std::string prepare(const std::string& home, int n) {
  fs::create_directories(home);
  useHome(home);
  outside::nimbo::Fixture service{platform::Home(home)};
  must(service.load(serviceItems(n)), "seed the service");
  auto conn = must(reg::Key::create(reg::Root::CurrentUser, "Software\\Wrenfield\\Nimbo Desktop\\Connection"), "account key");
  must(conn.setString("Login ID", kUser), "account");
  must(conn.setString("Password", account::encipherText("pw")), "account");
  for (const char* m : {"NimboXlator.dll", "HandLink.dll", "NimboLinkServer.dll"}) tool("comreg", m);
  tool("cvengine-tool", std::string("register ") + kOnline);
  tool("cvengine-tool", std::string("register ") + kHandheld);
  must(platform::fs::writeFile(home + "/pair.txt", "pair add 235 170 on\n"), "pair script");
  tool("cvengine-sync-run", "--settings " + home + "/pair.txt");
  auto users = must(outside::userdata::Store::open(platform::Home(home)), "UserData");
  (void)must(users.addUser(kUser, "AnnF"), "user");
  auto handheld = must(outside::sync20::Fixture::open(platform::Home(home), kUser), "handheld");
  const std::pair<const char*, uint32_t> dbs[] = {{"DatebookDB", 0x64617465}, {"AddressDB", 0x61646472},
                                                  {"ToDoDB", 0x746F646F},     {"MemoDB", 0x6D656D6F},
                                                  {"MailDB", 0x6D61696C},     {"ExpenseDB", 0x65787073}};
  for (const auto& [name, creator] : dbs) must(handheld.addDatabase({name, 0, creator}), std::string("database ") + name);
  auto hotsync = must(outside::hotsync::Fixture::open(platform::Home(home)), "HotSync Manager");
  outside::hotsync::InstallOptions options;
  options.programSource = bin();
  (void)must(hotsync.install(options), "install HotSync Manager");
  if (cvutil::RegisterSyncNotifier(bin().c_str()) != 0) die("notifier");
  auto link = must(platform::module::load(bin() + "NimboLinkServer.dll"), "link server");
  CLSID id{};
  auto getId = must(platform::module::symbol(link, "GetDynamicClsID"), "GetDynamicClsID");
  if (reinterpret_cast<HRESULT (*)(CLSID*)>(getId)(&id) != 0) die("GetDynamicClsID failed");
  const std::string guid = platform::com::toString(id);
  for (int32_t app : {cvutil::kAppDateBook, cvutil::kAppAddressBook, cvutil::kAppTodoList, cvutil::kAppMemoPad,
                      cvutil::kAppMail, cvutil::kAppExpense}) {
    if (cvutil::InstallProductConduit(app, bin().c_str(), guid.c_str(), kUser, true) != 0) die("conduit key");
  }
  return home;
}

// --run hotsync HOME: one HotSync through HotSync Manager's runner; prints its milliseconds.
int runHotSync() {
  outside::hotsync::SyncRequest request;
  request.user = kUser;
  const auto start = Clock::now();
  auto r = outside::hotsync::runHotSync(request);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r) die("HotSync: " + r.error().text());
  if (r->status != 0) die("HotSync: " + r->text());
  std::printf("%.1f\n", ms);
  return 0;
}

// --run direct HOME: the same four section pairs by ordinal 31 in one engine session, in one HotSync of the
// handheld, the notify module handing HandLink each database's properties; prints its milliseconds, from before
// the first module load to the end of the session.
int runDirect() {
  // Timed from the start, module loads included, as the HotSync run is (its runner loads every module).
  const auto start = Clock::now();
  auto engine = must(platform::module::load(bin() + "cvengine.dll"), "engine");
  const connectors::EngineApi api = must(connectors::bindEngine(engine), "engine entries");
  auto sync = must(platform::module::load(bin() + "SYNC20.dll"), "SYNC20");
  auto notify = must(platform::module::load(bin() + "CondNotify.dll"), "CondNotify");
  auto xlator = must(platform::module::load(bin() + "NimboXlatorUtil.dll"), "NimboXlatorUtil");
  auto begin = reinterpret_cast<int32_t (*)(const char*)>(must(platform::module::symbol(sync, "StandInBeginHotSync"), "begin"));
  auto end = reinterpret_cast<int32_t (*)()>(must(platform::module::symbol(sync, "StandInEndHotSync"), "end"));
  auto setProps = reinterpret_cast<int32_t (*)(void*)>(must(platform::module::symbol(notify, "SetSyncProperties"), "props"));
  auto invokedBy = reinterpret_cast<uint8_t (*)(int32_t)>(must(platform::module::symbol(xlator, "XlatorUtil_SetInvokedByRVN"), "flag"));
  struct Section {
    const char* database;
    uint32_t creator;
    uint16_t bit;
    const char* log;
  };
  const Section sections[] = {{"AddressDB", 0x61646472, 8, "Address.log"}, {"DatebookDB", 0x64617465, 1, "Datebook.log"},
                              {"MemoDB", 0x6D656D6F, 64, "Memo.log"},      {"ToDoDB", 0x746F646F, 16, "ToDo.log"}};
  if (begin(kUser) != 0) die("the HotSync could not begin");
  if (int32_t r = api.beginSession(0, nullptr, "7575", 0); r != 0) die("EngineBeginSession " + std::to_string(r));
  (void)api.setUserDir("AnnF");
  (void)api.setOptionFlags(0, 0x8000);
  if (int32_t r = api.loadConfiguration(3); r != 0) die("EngineLoadConfiguration " + std::to_string(r));
  (void)invokedBy(1);
  for (const Section& s : sections) {
    outside::hotsync::HotSyncProperties props;
    props.databaseName = s.database;
    props.creator = s.creator;
    props.databaseType = 0x44415441;
    props.silent = 1;
    (void)setProps(&props);
    if (int32_t r = api.syncSection(s.log, s.bit); r != 0) die(std::string("EngineSyncSection ") + s.database + " " + std::to_string(r));
  }
  (void)api.endRun();
  (void)api.endSession();
  (void)end();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%.1f\n", ms);
  return 0;
}

// The processor time (user and system) of this process's waited-for children so far, in milliseconds.
double childrenCpuMs() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Measured {
  double ms = 0;   // the run's own clock
  double cpu = 0;  // the run's processor time (the service it talks to, in this process, left out)
};

// One measured run in a copy of the template, served from here.
Measured measure(const std::string& kind, const std::string& templ, const std::string& home) {
  fs::remove_all(home);
  fs::copy(templ, home, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  useHome(home);
  outside::nimbo::Server server{platform::Home(home)};
  writeSettings(must(server.start(), "server"));
  const std::string out = home + "/run.out";
  const std::string self = platform::module::programPath();
  // HOTSYNC_ROAD_WRAP runs the measured program under a profiler ("perf record -o /tmp/p.data", say).
  const char* wrap = std::getenv("HOTSYNC_ROAD_WRAP");
  const std::string prefix = wrap != nullptr && *wrap != '\0' ? std::string(wrap) + " " : std::string("exec ");
  const double cpuBefore = childrenCpuMs();
  auto p = must(platform::process::start("/bin/sh", "sh -c \"" + prefix + "'" + self + "' --run " + kind + " '" + home + "' > '" + out + "' 2>&1\"",
                                         platform::process::kShowDefault, false), "run");
  (void)p.wait(3'600'000);
  const double cpu = childrenCpuMs() - cpuBefore;
  const std::string text = platform::fs::readFile(out, 1 << 20).valueOr("");
  if (p.exitCode().valueOr(-1) != 0) die(kind + " run failed: " + text);
  // The handheld holds every record, the service kept them all.
  auto handheld = must(outside::sync20::Fixture::open(platform::Home(home), kUser), "handheld");
  size_t records = 0;
  for (const char* db : {"DatebookDB", "AddressDB", "ToDoDB", "MemoDB"}) records += handheld.records(db).valueOr({}).size();
  if (records != 4 * static_cast<size_t>(std::atoi(std::getenv("HOTSYNC_ROAD_N")))) die(kind + ": " + std::to_string(records) + " handheld records");
  return {std::atof(text.substr(text.find_last_of('\n', text.size() - 2) + 1).c_str()), cpu};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) {
    useHome(argv[3]);
    return std::strcmp(argv[2], "hotsync") == 0 ? runHotSync() : runDirect();
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (n <= 0) die("usage: hotsync_road_bench [records per database]");
  ::setenv("HOTSYNC_ROAD_N", std::to_string(n).c_str(), 1);
  char pattern[] = "/tmp/hotsync-road-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
  const std::string root = pattern;
  const std::string templ = prepare(root + "/template", n);
  std::printf("hotsync_road_bench: 4 databases x %d records, first synchronisation service -> handheld\n", n);
  // Runs alternate, each from a fresh copy; the medians are compared (a busy machine makes single runs noisy).
  const int runs = std::max(1, std::atoi(std::getenv("HOTSYNC_ROAD_RUNS") ? std::getenv("HOTSYNC_ROAD_RUNS") : "5"));
  std::vector<double> directs, hotsyncs, directCpus, hotsyncCpus;
  for (int i = 0; i < runs; ++i) {
    const Measured d = measure("direct", templ, root + "/direct");
    const Measured h = measure("hotsync", templ, root + "/hotsync");
    directs.push_back(d.ms);
    hotsyncs.push_back(h.ms);
    directCpus.push_back(d.cpu);
    hotsyncCpus.push_back(h.cpu);
    std::printf("  run %d: direct %.1f ms (cpu %.1f), HotSync %.1f ms (cpu %.1f)\n", i + 1, d.ms, d.cpu, h.ms, h.cpu);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double direct = median(directs), hotsync = median(hotsyncs);
  std::printf("engine by ordinal 31, one session: %10.1f ms (median of %d)\n", direct, runs);
  std::printf("HotSync (runner, conduits, link):  %10.1f ms (median of %d)\n", hotsync, runs);
  std::printf("ratio %.3f (target at most 1.25); added per database %.1f ms (target at most 50)\n", hotsync / direct,
              (hotsync - direct) / 4.0);
  // Processor time is less at the mercy of a busy machine than the clock: what the bridge adds in work.
  const double directCpu = median(directCpus), hotsyncCpu = median(hotsyncCpus);
  std::printf("processor time (whole process): direct %.1f ms, HotSync %.1f ms, ratio %.3f, added per database %.1f ms\n",
              directCpu, hotsyncCpu, hotsyncCpu / directCpu, (hotsyncCpu - directCpu) / 4.0);
  if (std::getenv("HOTSYNC_ROAD_KEEP") == nullptr) {
    fs::remove_all(root);
    fs::remove_all(bin());
  } else {
    std::printf("kept %s\n", root.c_str());
  }
  return 0;
}
