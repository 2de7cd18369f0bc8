// nimbo-server and outsidectl as programs: started and stopped by process id, asked by curl(1).
#include <gtest/gtest.h>

#include <sstream>

#include "outside/common/text.h"
#include "outside/nimbo/ctl.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/test_client.h"
#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/process.h"
#include "testing/home.h"

// A namespace of its own: the folder's tests are compiled together, several of them with helpers of the same names.
namespace outside::nimbo::program {
namespace {

namespace fs = platform::fs;
namespace process = platform::process;

using testing::B;
using testing::kClient;
const std::string kInstance = B({0x34, 0, 0, 0, 0x11, 0x00, 0x03, 'A', 'n', 'n', 0x00, 0x02, 'p', 'w', 0, 4, 0, 0, 0, 1, 0, 0});
const std::string kFetch = B({0x30, 0, 0, 0, 0x1b, 0x14}) + kClient + B({0x01, 0x03, 0, 0, 0, 0});
// The messages that kInstance gets back, as checked after "CAP:" and before the instance name.
const std::string kInstanceOk = B({0x00, 0, 0, 0, 0x0c, 0x00, 0x34, 0x00, 0x08});

// Runs the built programs from bin() against the test's home. serverPid is set by startServer and
// used by stopServer.
class NimboProgram : public ::testing::PlatformHomeTest {
 protected:
  // Starts nimbo-server on an ephemeral port and returns the port read from its port file.
  uint16_t startServer() {
    // The file is deleted first: one left by an earlier run would hold an old port and end the
    // wait at once.
    const std::string portFile = root() + "/port";
    (void)fs::deleteFile(portFile);
    auto p = process::start(bin() + "/nimbo-server",
                            "nimbo-server --home " + home() + " --listen 127.0.0.1:0 --port-file " + portFile,
                            process::kShowHide, false);
    EXPECT_TRUE(p.ok()) << p.error().text();
    // A failed start returns 0, which the tests reject with ASSERT_NE.
    if (!p) return 0;
    serverPid = p->pid();
    std::string text;
    // The server writes "port\n" once it accepts connections, so a read without the trailing
    // newline counts as not yet written and the poll goes on, for up to 10 s.
    const bool ready = platform::clock::waitUntil(10000, [&] {
      auto r = fs::readFile(portFile, 64);
      if (r && !r->empty() && r->back() == '\n') text = *r;
      return !text.empty();
    });
    EXPECT_TRUE(ready) << "no port file within 10 s";
    // Drops the newline before parsing, so "41234\n" gives 41234; a failed parse gives 0.
    auto port = text::number(text.substr(0, text.size() - 1), "port");
    return port ? static_cast<uint16_t>(*port) : 0;
  }

  // Stops the server through a handle opened by its process id, as a harness does.
  void stopServer() {
    auto p = process::open(serverPid);
    ASSERT_TRUE(p.ok()) << p.error().text();
    // Only termination is checked here; the next startServer waits for a fresh port file, not for
    // this process to exit.
    ASSERT_TRUE(p->terminate(0).ok());
  }

  // Posts "CAP:" + messages with curl(1) and returns the reply body.
  std::string curlPost(uint16_t port, const std::string& messages) {
    // Both files are reused by every call. The reply file is deleted so that a failed curl reads
    // as an empty body, not the previous reply.
    const std::string request = root() + "/request.bin", reply = root() + "/reply.bin";
    EXPECT_TRUE(fs::writeFile(request, "CAP:" + messages).ok());
    (void)fs::deleteFile(reply);
    // --noproxy keeps proxy settings off the loopback request. The empty Expect and Content-Type
    // headers stop curl adding its own. The body carries no "Accept-Language: CAP/", so the gate
    // envelope answers, and the User-Agent is checked later in the journal.
    auto curl = process::runCommandLine("curl --silent --show-error --max-time 20 --noproxy \"*\" -H \"User-Agent: VoVoriro\" "
                                        "-H \"Accept: */*\" -H \"Expect:\" -H \"Content-Type:\" --data-binary @" + request +
                                        " -o " + reply + " http://127.0.0.1:" + std::to_string(port) + "/cap",
                                        process::kShowHide);
    EXPECT_TRUE(curl.ok()) << curl.error().text();
    if (!curl) return {};
    // The 30 s wait is longer than curl's own 20 s limit, so a stalled server shows up as a curl
    // failure.
    EXPECT_EQ(curl->wait(30000), platform::sync::WaitResult::Object);
    EXPECT_EQ(*curl->exitCode(), 0u);
    auto body = fs::readFile(reply, 1 << 20);
    return body ? *body : std::string();
  }

  int serverPid = 0;
};

TEST_F(NimboProgram, ServesCurlStopsByPidAndKeepsStateAcrossARestart) {
  Fixture fx;
  ASSERT_TRUE(fx.addAccount("Ann", "pw").ok());
  uint16_t port = startServer();
  ASSERT_NE(port, 0);
  EXPECT_EQ(text::hex(curlPost(port, kInstance)), text::hex("CAP:" + kInstanceOk + "CI-Ann-1"));
  // A change made through the running server...
  const std::string put = B({0x31, 0, 0, 0, 0x17, 0x14}) + kClient + B({0x01, 0x03}) +
                          B({0x01, 0, 0, 0, 0x14, 0, 0, 0, 5, 0x06}) + "{G-01}" + "\"N\":\"Cy\";";
  // The first run must hand back S3-0001, which the second run's fetch must return with the same
  // pair.
  EXPECT_TRUE(curlPost(port, kInstance + put).find("S3-0001") != std::string::npos);
  stopServer();

  // ...is served again by the next run over the same home.
  port = startServer();
  ASSERT_NE(port, 0);
  const std::string fetched = curlPost(port, kInstance + kFetch);
  EXPECT_TRUE(fetched.ends_with(B({0x01, 0, 0, 0, 0x15, 0, 0, 0, 110, 0x07}) + "S3-0001" + "\"N\":\"Cy\";"))
      << text::hex(fetched);
  stopServer();
  auto requests = fx.requests();
  ASSERT_TRUE(requests.ok());
  // There is one journal entry per curlPost across both runs, so the journal also survives the
  // restart.
  ASSERT_EQ(requests->size(), 3u);
  EXPECT_EQ(requests->front().header("User-Agent"), "VoVoriro");
}

TEST_F(NimboProgram, OutsidectlSeedsDumpsLoadsAndSetsFaults) {
  auto ctl = process::start(bin() + "/outsidectl", "outsidectl --home " + home() + " nimbo account Ann pw",
                            process::kShowHide, false);
  ASSERT_TRUE(ctl.ok()) << ctl.error().text();
  ASSERT_EQ(ctl->wait(30000), platform::sync::WaitResult::Object);
  EXPECT_EQ(*ctl->exitCode(), 0u);
  // --help prints the usage and succeeds.
  const ::testing::ToolRun help = ::testing::runTool("outsidectl --help");
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_EQ(help.out.rfind("usage: outsidectl", 0), 0u) << help.out;

  // Runs the verbs in-process over the same home and checks each exit status. It returns stdout
  // and stderr together so that error text can be searched.
  auto run = [](std::vector<std::string> args, int want) {
    std::ostringstream out, err;
    EXPECT_EQ(runCtl(platform::Home::current(), args, out, err), want) << err.str();
    return out.str() + err.str();
  };
  // seed prints the id of the new item.
  EXPECT_EQ(run({"seed", "Ann", "3", "N=A b", "NOTE=x\"y"}, 0), "S3-0001\n");
  run({"seed", "Ann", "3", "cn=500", "N=B"}, 0);
  run({"delete", "Ann", "3", "S3-0001"}, 0);
  // By the dump below, the counter steps by 10: the first seed was created at 110, the delete
  // moved it to cn 510, and the exception took 520.
  EXPECT_EQ(run({"exception", "Ann", "3", "S3-0002", "20250320", "N=E"}, 0), "520\n");
  // A date that is not YYYYMMDD fails with status 1, as does deleting an exception that does not
  // exist.
  EXPECT_NE(run({"exception", "Ann", "3", "S3-0002", "2025-03-20", "N=E"}, 1).find("is not YYYYMMDD"), std::string::npos);
  EXPECT_NE(run({"delete-exception", "Ann", "3", "S3-0002", "20250402"}, 1).find("no live exception of 20250402"),
            std::string::npos);
  // Fault rules are listed by "fault list" and are not part of dump.
  run({"fault", "add", "cap.instance", "*", "match=Ann", "status=28"}, 0);
  const std::string dump = run({"dump"}, 0);
  EXPECT_EQ(dump,
            "account Ann password=pw seen=0\n"
            "counter Ann 3 next=520 step=10\n"
            "item Ann 3 S3-0001 created=110 cn=510 deleted\n"
            "  pair N \"A b\"\n"
            "  pair NOTE \"x\\\"y\"\n"
            "item Ann 3 S3-0002 created=500 cn=500\n"
            "  pair N B\n"
            "item Ann 3 S3-0002 instance=20250320 created=520 cn=520\n"
            "  pair N E\n"
            "  pair N-EXCEPTFLAG 20250320\n");
  EXPECT_EQ(run({"fault", "list"}, 0), "fault cap.instance * match=Ann status=28\n");

  // load replaces the data; dump -> load -> dump is the identity.
  ASSERT_TRUE(fs::writeFile(root() + "/state.txt", dump).ok());
  // Bob is added only to show that load replaces all data: he is gone from the next dump.
  run({"account", "Bob", "x"}, 0);
  run({"load", root() + "/state.txt"}, 0);
  EXPECT_EQ(run({"dump"}, 0), dump);

  ASSERT_TRUE(fs::writeFile(root() + "/bad.txt", "account Ann password=pw\nitem Ann 9 S9-1 created=1 cn=1\n").ok());
  // The error names the failing line, and the file is taken all or nothing.
  EXPECT_NE(run({"load", root() + "/bad.txt"}, 1).find("line 2"), std::string::npos);
  EXPECT_EQ(run({"dump"}, 0), dump) << "a bad file changes nothing";
  // Usage errors exit with 2, failed operations with 1.
  EXPECT_NE(run({"frobnicate"}, 2).find("unknown verb 'frobnicate'"), std::string::npos);
  EXPECT_NE(run({"fault", "add", "http", "0", "close"}, 2).find("neither * nor a positive number"), std::string::npos);
}

}  // namespace
}  // namespace outside::nimbo::program
