// cvengine-tool: the engine's store from the command line, for people and test fixtures.
//
//   cvengine-tool register {CLSID}            register one connector
//   cvengine-tool discover [N,N…]             register every connector of these product categories
//   cvengine-tool systems                     list the registered systems
//   cvengine-tool pairs [add A B [--enabled]] list the section pairs, or pair two systems
//   cvengine-tool dump storage|settings       print the connectors' stored values, or the engine settings
//
// Exit status: 0 done, 1 the operation failed (the reason is printed), 2 bad command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/engine_binding.h"
#include "outside/cvengine/registration.h"
#include "outside/cvengine/store.h"
#include "platform/base/home.h"
#include "platform/base/text.h"

namespace {

using namespace cvengine;

constexpr const char* kUsage =
    "usage: cvengine-tool COMMAND [ARGUMENTS]\n"
    "\n"
    "  register {CLSID}             registers the connector of that class (its table goes into engine.db)\n"
    "  discover [N,N...]            registers every connector of these product categories (default 0,7,201)\n"
    "  systems                      lists the registered systems\n"
    "  pairs                        lists the section pairs in the engine's order\n"
    "  pairs add A B [--enabled]    pairs system A with system B, one section pair per shared section type\n"
    "  dump storage                 prints the connectors' committed stored values\n"
    "  dump settings                prints the engine's settings\n"
    "  --help                       prints this text\n"
    "\n"
    "The store is <platform home>/cvengine/engine.db ($NIMBO_HOME).\n"
    "Exit status: 0 done, 1 the operation failed, 2 bad command line.\n";

// Status 2 means the command line was wrong, and the full usage follows the reason.
int usage(const std::string& why) {
  std::fprintf(stderr, "cvengine-tool: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Status 1 means a valid command whose operation failed. Only the reason is printed, without the
// usage.
int failed(const platform::Error& e) {
  std::fprintf(stderr, "cvengine-tool: %s\n", e.text().c_str());
  return 1;
}

// A value as printed: numbers bare, texts quoted with \\, \" and non-printing bytes escaped.
std::string shown(const StoredValue& v) {
  if (v.isNumber) return std::to_string(v.number);
  std::string out = "\"";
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

// Only 0 to 2147483647 pass. Ten characters at most keeps strtol within long. The copy gives
// strtol a terminator that the string_view lacks, and a non-empty remainder, as in "7x", fails.
bool parseInt(std::string_view s, int32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  char* end = nullptr;
  std::string copy(s);
  long v = std::strtol(copy.c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > 0x7FFFFFFF) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

int systems(Store& store) {
  auto rows = store.systems();
  if (!rows) return failed(rows.error());
  for (const SystemRow& s : *rows) {
    // A system registered without a CLSID shows its kind in that column instead.
    std::printf("%d\t\"%s\"\t%s\t%d sections\t%s\n", s.id, s.name.c_str(), s.clsid.empty() ? s.kind.c_str() : s.clsid.c_str(),
                s.sectionCount, s.available ? "available" : "not available");
  }
  return 0;
}

int pairs(Store& store) {
  auto rows = store.sectionPairs();
  if (!rows) return failed(rows.error());
  for (const SectionPairRow& p : *rows) {
    static const char* const kDirections[] = {"two-way", "A to B", "B to A"};
    // The direction indexes kDirections: 0 is two-way, 1 is A to B, 2 is B to A. Any value of 3 or
    // above prints "?".
    std::printf("%lld\tsystems %d-%d\tsection type %d\t\"%s\"\t%s\t%s%s\n", static_cast<long long>(p.id), p.systemA,
                p.systemB, p.type, p.name.c_str(), p.enabled ? "enabled" : "disabled",
                p.direction < 3 ? kDirections[p.direction] : "?", p.hotsync ? "\tHotSync" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The store is opened before the command is checked, so an unopenable store fails with 1 even
  // for an unknown command.
  auto store = Store::open(platform::Home::current());
  if (!store) return failed(store.error());
  const std::string& command = args[0];

  if (command == "register") {
    if (args.size() != 2) return usage("register takes one CLSID");
    // register and discover build the same hub, over the store's own storage and the same scope,
    // for the connectors they register.
    auto hub = std::make_shared<ServiceHub>(&store->storage(), storageScope(0, 'A', "default"));
    auto r = registerConnector(*store, args[1], hub);
    if (!r) return failed(r.error());
    std::printf("%s system %d \"%s\" with %zu sections\n", r->changed ? "registered" : "unchanged", r->systemId,
                r->name.c_str(), r->sections);
    return 0;
  }
  if (command == "discover") {
    if (args.size() > 2) return usage("discover takes one list of categories");
    ProductSet products = desktopProductSet();
    if (args.size() == 2) {
      // A given list replaces the default set entirely. "0,7,201" adds 0, 7 and 201. An empty
      // part, as in "0,,7", fails parseInt, and a value that add() refuses also gives the usage
      // status.
      products = ProductSet(1);
      std::string_view list = args[1];
      while (!list.empty()) {
        size_t comma = list.find(',');
        int32_t n = 0;
        if (!parseInt(list.substr(0, comma), &n) || !products.add(static_cast<uint32_t>(n))) {
          return usage("bad category list '" + args[1] + "'");
        }
        // After the last comma the rest is empty, so a trailing comma as in "0,7," is accepted.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
    auto hub = std::make_shared<ServiceHub>(&store->storage(), storageScope(0, 'A', "default"));
    auto d = discover(*store, products, hub);
    if (!d) return failed(d.error());
    for (const Registration& r : d->registered) {
      std::printf("%s system %d \"%s\"\n", r.changed ? "registered" : "unchanged", r.systemId, r.name.c_str());
    }
    for (const std::string& u : d->unavailable) std::printf("not available: %s\n", u.c_str());
    return 0;
  }
  if (command == "systems") {
    if (args.size() != 1) return usage("systems takes no arguments");
    return systems(*store);
  }
  if (command == "pairs") {
    if (args.size() == 1) return pairs(*store);
    int32_t a = 0, b = 0;
    // --enabled counts only as the fifth word, that is pairs add A B --enabled.
    bool enabled = args.size() == 5 && args[4] == "--enabled";
    // The size test comes before parseInt reads args[2] and args[3]. With fewer than four words,
    // as in "pairs add 3", the short-circuit returns usage before those indexes are read.
    if (args[1] != "add" || (args.size() != 4 && !enabled) || !parseInt(args[2], &a) || !parseInt(args[3], &b)) {
      return usage("pairs add takes two system ids and an optional --enabled");
    }
    auto id = store->addSystemPair(a, b, enabled);
    if (!id) return failed(id.error());
    std::printf("system pair %lld\n", static_cast<long long>(*id));
    return 0;
  }
  if (command == "dump") {
    if (args.size() != 2) return usage("dump takes what to dump: storage or settings");
    if (args[1] == "storage") {
      // Only committed stored values are listed, one per line as scope, [section], then key =
      // value.
      auto rows = store->storage().committed();
      if (!rows) return failed(rows.error());
      for (const StorageRow& r : *rows) {
        std::printf("%s\t[%s]\t%s = %s\n", r.scope.c_str(), r.section.c_str(), r.key.c_str(), shown(r.value).c_str());
      }
      return 0;
    }
    if (args[1] == "settings") {
      // The settings are a fixed list of keys in this order. A key with no stored value is skipped
      // rather than printed empty.
      for (const char* key : {"tables_path", "cnt_path", "bak_path", "title", "products", "visible_options"}) {
        auto v = store->setting(key);
        if (!v) return failed(v.error());
        if (*v) std::printf("%s = %s\n", key, (*v)->c_str());
      }
      return 0;
    }
    return usage("cannot dump '" + args[1] + "'");
  }
  return usage("unknown command '" + command + "'");
}
