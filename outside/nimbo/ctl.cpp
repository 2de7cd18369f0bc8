/*
 * Runs one nimbo verb from the command line against a Fixture opened on the given home and returns
 * an exit code. The fixture's status is checked before any verb is matched, so a store that fails
 * to open fails every verb, init included. Each verb checks its argument count, makes one Fixture
 * call, and prints its result (an id or a change number) to out. Failures go through ctl::failed.
 * Verbs not matched here are offered to ctl::runCommon on the fixture's control before being
 * rejected as unknown.
 */
#include "outside/nimbo/ctl.h"

#include "outside/common/ctl.h"
#include "outside/common/text.h"
#include "outside/nimbo/fixture.h"
#include "platform/base/fs.h"

namespace outside::nimbo {

namespace {

// Upper bound on the bytes load reads from FILE: 64 MiB.
constexpr size_t kMaxLoadFile = 64 * 1024 * 1024;

const char* usage() {
  return "usage: outsidectl nimbo <verb>\n"
         "  init | load FILE | dump | account USER PASSWORD\n"
         "  seed USER CLASS [cn=N] NAME=VALUE… | edit USER CLASS ID NAME=VALUE… | delete USER CLASS ID\n"
         "  exception USER CLASS SERIES-ID YYYYMMDD NAME=VALUE… | delete-exception USER CLASS SERIES-ID YYYYMMDD\n"
         "  requests [--clear]\n";
}

int failed(std::ostream& err, const std::string& verb, const platform::Error& e) {
  return ctl::failed(err, "nimbo", verb, e);
}

// Accepts only class numbers 1 to 5 inclusive. "0", "6" and non-numbers give nullopt, which
// callers turn into a usage error.
std::optional<int> classArg(const std::string& s) {
  auto n = text::number(s, "class");
  if (!n || *n < 1 || *n > 5) return std::nullopt;
  return static_cast<int>(*n);
}

// Splits each argument from index `from` at its first '='. "A=b=c" gives name "A" and value "b=c".
// An argument with no '=' becomes the whole text as name with an empty value.
std::vector<Pair> pairsFrom(const std::vector<std::string>& args, size_t from) {
  std::vector<Pair> out;
  for (size_t i = from; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    out.push_back(Pair{args[i].substr(0, eq), eq == std::string::npos ? "" : args[i].substr(eq + 1)});
  }
  return out;
}

}  // namespace

int runCtl(const platform::Home& home, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (auto code = ctl::help(args, usage(), out, err)) return *code;
  const std::string& verb = args[0];
  Fixture fx(home);
  // Opening the fixture is what creates the store, which is why init needs no work of its own.
  if (auto st = fx.status(); !st) return failed(err, verb, st.error());
  if (verb == "init") return ctl::kOk;  // opening the store created it
  if (verb == "dump") {
    std::string text = fx.dump();
    out << text;
    // dump signals failure inside its text. The text is printed either way, and the exit code is
    // kFailed only when it begins with "error: ".
    return text.rfind("error: ", 0) == 0 ? ctl::kFailed : ctl::kOk;
  }
  if (verb == "load") {
    // The comma expression writes the usage text, then returns kUsage.
    if (args.size() != 2) return (err << usage(), ctl::kUsage);
    auto text = platform::fs::readFile(args[1], kMaxLoadFile);
    if (!text) return failed(err, verb, text.error());
    auto r = fx.load(*text);
    return r ? ctl::kOk : failed(err, verb + " " + args[1], r.error());
  }
  if (verb == "account") {
    if (args.size() != 3) return (err << usage(), ctl::kUsage);
    auto r = fx.addAccount(args[1], args[2]);
    return r ? ctl::kOk : failed(err, verb, r.error());
  }
  if (verb == "seed") {
    // cn= is recognised only as the fourth argument. "seed Ann 1 cn=7 SUMMARY=x" gives cn 7 and
    // pairs from index 4. Without it, cn stays 0 and the pairs start at index 3.
    if (args.size() < 3 || !classArg(args[2])) return (err << usage(), ctl::kUsage);
    size_t from = 3;
    int64_t cn = 0;
    if (args.size() > 3 && args[3].rfind("cn=", 0) == 0) {
      auto n = text::number(args[3].substr(3), "cn");
      // A malformed cn value prints the number parser's error text rather than the usage text.
      if (!n) return (err << n.error().text() << "\n", ctl::kUsage);
      cn = *n;
      from = 4;
    }
    auto id = fx.seed(args[1], *classArg(args[2]), pairsFrom(args, from), cn);
    if (!id) return failed(err, verb, id.error());
    out << *id << "\n";
    return ctl::kOk;
  }
  if (verb == "edit") {
    if (args.size() < 4 || !classArg(args[2])) return (err << usage(), ctl::kUsage);
    auto cn = fx.editAsOtherClient(args[1], *classArg(args[2]), args[3], pairsFrom(args, 4));
    if (!cn) return failed(err, verb, cn.error());
    out << *cn << "\n";
    return ctl::kOk;
  }
  if (verb == "delete") {
    if (args.size() != 4 || !classArg(args[2])) return (err << usage(), ctl::kUsage);
    auto cn = fx.deleteAsOtherClient(args[1], *classArg(args[2]), args[3]);
    if (!cn) return failed(err, verb, cn.error());
    out << *cn << "\n";
    return ctl::kOk;
  }
  if (verb == "exception") {
    if (args.size() < 5 || !classArg(args[2])) return (err << usage(), ctl::kUsage);
    auto cn = fx.editException(args[1], *classArg(args[2]), args[3], args[4], pairsFrom(args, 5));
    if (!cn) return failed(err, verb, cn.error());
    out << *cn << "\n";
    return ctl::kOk;
  }
  if (verb == "delete-exception") {
    if (args.size() != 5 || !classArg(args[2])) return (err << usage(), ctl::kUsage);
    auto cn = fx.deleteException(args[1], *classArg(args[2]), args[3], args[4]);
    if (!cn) return failed(err, verb, cn.error());
    out << *cn << "\n";
    return ctl::kOk;
  }
  if (verb == "requests") {
    // --clear is honoured only as the sole extra argument. Any other extra argument reaches the
    // usage error below.
    if (args.size() == 2 && args[1] == "--clear") {
      auto r = fx.clearRequests();
      return r ? ctl::kOk : failed(err, verb, r.error());
    }
    if (args.size() != 1) return (err << usage(), ctl::kUsage);
    auto rs = fx.requests();
    if (!rs) return failed(err, verb, rs.error());
    // Each request prints one summary line followed by indented header, body, message, reply and
    // optional note lines. Body and reply are hex-encoded, and other strings pass through
    // text::word.
    for (const auto& r : *rs) {
      out << "request " << r.seq << " " << text::word(r.envelope) << " " << text::word(r.method) << " "
          << text::word(r.target) << (r.absoluteForm ? " absolute" : "") << " status=" << r.status << "\n";
      for (const auto& [n, v] : r.headers) out << "  header " << text::word(n) << " " << text::word(v) << "\n";
      out << "  body " << text::hex(r.body) << "\n";
      for (const auto& m : r.messages) out << "  message " << m << "\n";
      out << "  reply " << text::hex(r.reply) << "\n";
      if (!r.note.empty()) out << "  note " << text::word(r.note) << "\n";
    }
    return ctl::kOk;
  }
  // A returned code means the common verbs handled the request. Otherwise the verb is unknown to
  // both sets.
  if (auto rc = ctl::runCommon(fx.control(), args, out, err)) return *rc;
  err << "outsidectl nimbo: unknown verb '" << verb << "'\n" << usage() << ctl::commonUsage();
  return ctl::kUsage;
}

}  // namespace outside::nimbo
