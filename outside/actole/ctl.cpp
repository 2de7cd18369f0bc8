// `outsidectl act …`.
#include "outside/actole/ctl.h"

#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/common/ctl.h"
#include "platform/base/fs.h"
#include "platform/ui/window.h"

namespace outside::actole {

namespace {
const char* usage() {
  return "usage: outsidectl act <verb>\n"
         "  create DB | dump DB | load DB FILE (adds a dump text) | version X.Y (every database reports it;\n"
         "  \"\" for the files' own) | frame (holds an \"ACT3.0FrameClass\" window until it is closed)\n"
         "  install MODULE (registers \"ACTOLE.DATABASE\" in the home's registry)\n";
}
}  // namespace

// Handles create, dump, load and frame without the home's control store; version and install open
// it first, and any other verb goes to ctl::runCommon with that store before being reported as
// unknown.
int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  // args[0] is read only after ctl::help has returned no code.
  const std::string& verb = args[0];
  if (verb == "create" || verb == "dump") {
    if (args.size() != 2) return ctl::badUsage(err, "act", verb + " takes DB", usage());
    // create fails when the file already exists and prints nothing on success; dump needs an
    // existing file.
    auto db = verb == "create" ? ActDb::create(args[1]) : ActDb::open(args[1]);
    if (!db) return ctl::failed(err, "act", verb, db.error());
    if (verb == "dump") {
      auto text = db->dump();
      if (!text) return ctl::failed(err, "act", verb, text.error());
      out << *text;
    }
    return ctl::kOk;
  }
  if (verb == "load") {
    if (args.size() != 3) return ctl::badUsage(err, "act", "load takes DB FILE", usage());
    auto db = ActDb::open(args[1]);
    // Any failure to open falls back to create. A file that exists but is not a database therefore
    // fails in create, and create's error is the one reported.
    if (!db) db = ActDb::create(args[1]);
    if (!db) return ctl::failed(err, "act", verb, db.error());
    // Files larger than 64u << 20 = 67,108,864 bytes are not read.
    auto text = platform::fs::readFile(args[2], 64u << 20);
    if (!text) return ctl::failed(err, "act", verb, text.error());
    // The load runs as one transaction, so one unreadable line leaves the database unchanged.
    auto r = db->load(*text);
    return r ? ctl::kOk : ctl::failed(err, "act", verb, r.error());
  }
  if (verb == "frame") {
    // The running contact manager's main window, as other programs look for it.
    namespace ui = platform::ui;
    auto proc = [](ui::HWND hwnd, uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) -> ui::LRESULT {
      // Posting quit on WM_DESTROY makes getMessage return false, which ends the loop below once
      // the window is closed.
      if (message == ui::WM_DESTROY) {
        ui::postQuitMessage(0);
        return 0;
      }
      return ui::defWindowProc(hwnd, message, wParam, lParam);
    };
    if (auto r = ui::registerClass(kFrameClass, proc); !r) return ctl::failed(err, "act", verb, r.error());
    auto hwnd = ui::createWindow(ui::CreateParams{kFrameClass, "ACT!"});
    if (!hwnd) return ctl::failed(err, "act", verb, hwnd.error());
    // std::endl flushes, so a caller watching out sees the line while the loop below blocks.
    out << "frame " << kFrameClass << " open" << std::endl;
    ui::MSG msg;
    while (ui::getMessage(msg)) ui::translateAndDispatch(msg);
    return ctl::kOk;
  }
  // Opened only here, so the verbs above work in a home whose control store cannot be opened.
  auto fixture = Fixture::open(home);
  if (!fixture) return ctl::failed(err, "act", verb, fixture.error());
  if (verb == "version") {
    if (args.size() != 2) return ctl::badUsage(err, "act", "version takes X.Y", usage());
    auto r = fixture->setVersion(args[1]);
    return r ? ctl::kOk : ctl::failed(err, "act", verb, r.error());
  }
  if (verb == "install") {
    if (args.size() != 2) return ctl::badUsage(err, "act", "install takes MODULE", usage());
    auto r = fixture->install(args[1]);
    return r ? ctl::kOk : ctl::failed(err, "act", verb, r.error());
  }
  // ctl::runCommon receives the fixture's control store.
  if (auto common = ctl::runCommon(fixture->control(), args, out, err)) return *common;
  return ctl::badUsage(err, "act", "unknown verb '" + verb + "'", usage());
}

}  // namespace outside::actole
