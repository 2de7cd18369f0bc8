// File: outside/orgapi32/ctl.cpp
// `outsidectl org …`.
#include "outside/orgapi32/ctl.h"

#include "outside/common/ctl.h"
#include <cstdio>
#include <cstdlib>

#include "outside/orgapi32/fixture.h"
#include "platform/base/fs.h"

namespace outside::orgapi32 {

namespace {

// Byte limit passed to readFile for a load text: 64 * 1024 * 1024 = 67,108,864.
constexpr size_t kMaxLoadFile = 64 * 1024 * 1024;

// The same usage text is printed by help and after every usage error below.
const char* usage() {
  return "usage: outsidectl org <verb>\n"
         "  template --kind plain|97GS FILE | init FILE | dump FILE | load FILE TEXT (adds a dump text)\n"
         "  | section FILE NAME KIND\n"
         "  | password FILE TEXT | install LIBRARY-FOLDER [INSTALLTYPE]\n";
}

}  // namespace

// The org verbs are handled first without touching the control store; only a verb none of them
// matches opens the store for the common verbs.
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  const std::string& verb = args[0];
  if (verb == "template" || verb == "init") {
    OrgFile::Kind kind = OrgFile::Kind::kPlain;
    std::string file;
    // "--kind" takes the following argument. A trailing "--kind" with nothing after it falls
    // through to the file branch, so it becomes the file name if none was given yet.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--kind" && i + 1 < args.size()) {
        const std::string& k = args[++i];
        if (k == "97GS") kind = OrgFile::Kind::k97GS;
        else if (k != "plain") return ctl::badUsage(err, "org", "unknown kind '" + k + "' (plain or 97GS)", usage());
      } else if (file.empty()) {
        file = args[i];
      } else {
        return ctl::badUsage(err, "org", verb + " takes one file", usage());
      }
    }
    if (file.empty()) return ctl::badUsage(err, "org", verb + " needs a file", usage());
    // create refuses an existing file, so only template clears it first. init on an existing file
    // fails.
    if (verb == "template") std::remove(file.c_str());  // a template is made afresh at each build
    auto made = OrgFile::create(file, kind);
    if (!made) return ctl::failed(err, "org", verb, made.error());
    return ctl::kOk;
  }
  if (verb == "dump" || verb == "load" || verb == "section" || verb == "password") {
    // The counts include the verb: dump FILE is 2, section FILE NAME KIND is 4, and load or
    // password FILE TEXT is 3.
    const size_t want = verb == "dump" ? 2 : verb == "section" ? 4 : 3;
    if (args.size() != want) return ctl::badUsage(err, "org", "wrong number of arguments to " + verb, usage());
    auto file = OrgFile::open(args[1]);
    if (!file) return ctl::failed(err, "org", verb, file.error());
    if (verb == "dump") {
      auto text = file->dump();
      if (!text) return ctl::failed(err, "org", verb, text.error());
      out << *text;
      return ctl::kOk;
    }
    if (verb == "load") {
      auto text = platform::fs::readFile(args[2], kMaxLoadFile);
      if (!text) return ctl::failed(err, "org", verb, text.error());
      // The text's path is passed as the source, so a refused line is reported with that path.
      auto loaded = file->load(*text, args[2]);
      if (!loaded) return ctl::failed(err, "org", verb, loaded.error());
      return ctl::kOk;
    }
    auto r = verb == "section" ? file->addSection(args[2], args[3]) : file->setPassword(args[2]);
    if (!r) return ctl::failed(err, "org", verb, r.error());
    return ctl::kOk;
  }
  if (verb == "install") {
    if (args.size() != 2 && args.size() != 3) return ctl::badUsage(err, "org", "install takes a folder", usage());
    uint32_t type = 0;
    // The type is parsed in base 10. Text with no leading digits gives 0, and "12x" gives 12.
    if (args.size() == 3) type = static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));
    auto folder = install(home, args[1], type);
    if (!folder) return ctl::failed(err, "org", verb, folder.error());
    out << *folder << "\n";
    return ctl::kOk;
  }
  auto control = Control::open(home, "orgapi32");
  if (!control) return ctl::failed(err, "org", verb, control.error());
  if (auto code = ctl::runCommon(*control, args, out, err)) return *code;
  // Reached only when runCommon did not handle the verb.
  return ctl::badUsage(err, "org", "unknown verb '" + verb + "'", usage());
}

}  // namespace outside::orgapi32
