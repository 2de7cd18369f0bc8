// CapGate through its RVN_CAP_ exports against the CAP server stand-in on loopback: each test has its own home,
// server, settings file beside the module and session. Expected request bytes are typed by hand from the
// message layouts, never produced by the wire library under test.
#include <sys/stat.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation statistics and hooks (g++ ships no header for them).
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
#endif

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cap/gate/cap_gate.h"
#include "cap/gate/message_buffer.h"
#include "cap/model/cap_item.h"
#include "cap/model/cap_recurrence.h"
#include "outside/common/text.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/fs.h"
#include "platform/http/http.h"
#include "platform/registry/app_profile.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/http/scripted_server.h"

namespace cap::gate {
namespace {

using cap::model::CCAPItem;
using cap::model::CCAPItemList;
using cap::model::CCAPProperty;
using outside::nimbo::Pair;

constexpr const char* kCompany = "Wrenfield";
constexpr const char* kProduct = "Nimbo Desktop";
const std::string kClient = "Nimbo Desktop Client";

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}
std::string S8(std::string_view s) { return B({static_cast<int>(s.size())}) + std::string(s); }
std::string be32(uint32_t v) {
  return B({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255),
            static_cast<int>(v & 255)});
}
// A message: operation byte, big-endian length, payload.
std::string msg(int op, const std::string& payload) {
  return B({op}) + be32(static_cast<uint32_t>(payload.size())) + payload;
}
std::string instanceStatus(int status) { return msg(0, B({status, 0x34, 0x00}) + S8("CI-Ann-1")); }
std::string deltasStatus(int status, int cls, uint32_t first = 100) {
  return msg(0, B({status, 0x30}) + S8(kClient) + S8(B({cls})) + be32(first) + be32(0));
}
std::string record(int op, int32_t cn, std::string_view id, std::string_view text) {
  return msg(op, be32(static_cast<uint32_t>(cn)) + S8(id) + std::string(text));
}
// Appends record(op, cn, id, the parts of text joined) to out: a reply of thousands of large records is put
// together in place, not through a copy of each record at every step of its making.
void appendRecord(std::string& out, int op, int32_t cn, std::string_view id,
                  std::initializer_list<std::string_view> text) {
  size_t size = 4 + 1 + id.size();
  for (std::string_view part : text) size += part.size();
  out += B({op});
  out += be32(static_cast<uint32_t>(size));
  out += be32(static_cast<uint32_t>(cn));
  out += S8(id);
  for (std::string_view part : text) out += part;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::unique_ptr<CCAPProperty> textProperty(const char* name, const char* value) {
  auto p = std::make_unique<cap::model::CCAPTextProperty>();
  p->SetName(name);
  p->SetValue(value);
  return p;
}

CCAPItem* addItem(CCAPItemList& list, int32_t kind, const char* clientId, const char* serverId, int32_t cn,
                  std::initializer_list<std::pair<const char*, const char*>> props) {
  auto item = std::make_unique<CCAPItem>(kind);
  item->SetId(0, clientId);
  if (serverId) item->SetId(1, serverId);
  item->SetNumber(0, cn);
  for (const auto& [n, v] : props) item->AddProperty(textProperty(n, v));
  return list.Append(std::move(item));
}

std::string propertyValue(const CCAPItem& item, const char* name) {
  const CCAPProperty* p = item.FindProperty(name);
  return p ? p->GetValue() : std::string("<none>");
}

class CapGate : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx.status().ok());
    ASSERT_TRUE(fx.addAccount("Ann", "pw").ok());
    // The tests read the request bodies the server received.
    ASSERT_TRUE(fx.settings().set(outside::nimbo::kSettingJournalBodies, "on").ok());
    auto p = server.start();
    ASSERT_TRUE(p.ok()) << p.error().text();
    port = *p;
    platform::Settings s = platform::settings();
    // Generous: a loaded machine under the sanitizers takes seconds over a few megabytes. The tests of the
    // time-outs themselves set their own.
    s.connectTimeoutMs = 30000;
    s.receiveTimeoutMs = 60000;
    platform::testing::setSettings(s);
    writeSettings(plainConnection());
    platform::http::testing::observeRequests([this](const platform::http::testing::ObservedRequest& r) {
      std::lock_guard lock(mu);
      observed.push_back(r);
    });
  }
  void TearDown() override { platform::http::testing::observeRequests({}); }

  std::string plainConnection() const {
    return "Server URL=127.0.0.1\nPort=" + std::to_string(port) + "\nURI=/cap\nUse Secure Connection=0\n";
  }
  // The settings file beside the module: [Common] with the product key and versions 4.0.1, then [Connection].
  void writeSettings(const std::string& connection) {
    const std::string text = std::string("[Common]\nProduct Name=") + kProduct + "\nCompany Name=" + kCompany +
                             "\nMajor Version=4\nMinor Version=0\nRevision=1\n[Connection]\n" + connection;
    ASSERT_TRUE(platform::fs::writeFile(bin() + "/NimboSettings.cfg", text).ok());
  }
  static platform::fw::AppProfile profile() {
    platform::fw::AppProfile p;
    p.setRegistryKey(kCompany, kProduct);
    return p;
  }
  void addFault(std::string_view rule) { ASSERT_TRUE(fx.faults().add(rule).ok()) << rule; }
  void rawReply(const std::string& bytes) { addFault("fault cap.reply 1 raw=" + outside::text::hex(bytes)); }

  std::vector<outside::nimbo::RequestRecord> requests() {
    auto r = fx.requests();
    EXPECT_TRUE(r.ok());
    return r ? *r : std::vector<outside::nimbo::RequestRecord>{};
  }
  size_t requestCount() { return requests().size(); }

  // InitializeEx as Ann, Authenticate, open the section.
  void openSession(int32_t sectionType = 1) {
    ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
    uint8_t resync = 9;
    ASSERT_EQ(RVN_CAP_Authenticate(&resync), kOk);
    ASSERT_EQ(RVN_CAP_OpenSection(sectionType, 0), kOk);
  }

  outside::nimbo::Fixture fx;
  outside::nimbo::Server server;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<platform::http::testing::ObservedRequest> observed;
};

// ---- Authentication ------------------------------------------------------------------------------------------

TEST_F(CapGate, AuthenticateStatuses) {
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  const struct {
    const char* what;
    const char* rule;  // "" for the server's own answer
    const char* password;
    HResult hr;
    uint8_t resync;
  } rows[] = {
      {"accepted", "", "pw", kOk, 0},
      {"new client instance", "fault cap.instance 1 status=39", "pw", kNewClientInstance, 0},
      {"resync required", "fault cap.instance 1 status=28", "pw", kOk, 1},
      {"refused by status", "fault cap.instance 1 status=1", "pw", kAuthFailed, 0},
      {"wrong password", "", "nope", kAuthFailed, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fx.faults().clear().ok());
    if (*row.rule) addFault(row.rule);
    ASSERT_EQ(RVN_CAP_InitializeEx("Ann", row.password, 0, "", 0), kOk);
    RVN_CAP_EndSession(0, 1);
    const size_t before = requestCount();
    uint8_t resync = 7;
    EXPECT_EQ(RVN_CAP_Authenticate(&resync), row.hr);
    EXPECT_EQ(resync, row.resync);
    EXPECT_EQ(requestCount(), before + 1);
  }
}

TEST_F(CapGate, SecondAuthenticateSendsNothingUntilEndSessionClears) {
  uint8_t resync = 0;
  EXPECT_EQ(RVN_CAP_Authenticate(&resync), kFail) << "not initialised";
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  addFault("fault cap.instance 1 status=28");
  ASSERT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  EXPECT_EQ(resync, 1);
  ASSERT_EQ(requestCount(), 1u);
  EXPECT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  EXPECT_EQ(resync, 0) << "nothing exchanged, nothing reported";
  EXPECT_EQ(RVN_CAP_EndSession(0, 0), kOk);
  EXPECT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  EXPECT_EQ(requestCount(), 1u) << "EndSession without its clear flag keeps the authentication";
  EXPECT_EQ(RVN_CAP_EndSession(0, 1), kOk);
  EXPECT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  EXPECT_EQ(requestCount(), 2u);
  auto versions = fx.versionsSeen();
  ASSERT_TRUE(versions.ok());
  ASSERT_FALSE(versions->empty());
  EXPECT_EQ(versions->back(), (outside::nimbo::Version{"Ann", 4, 0, 1}));
}

// Replies an authentication must not accept: nothing that answers the client-instance request, records with
// no section to take them, a page without "CAP:".
TEST_F(CapGate, AuthenticationRefusesRepliesThatAnswerNothing) {
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  const struct {
    const char* what;
    std::string rule;
  } rows[] = {
      {"no client-instance status", "fault cap.reply 1 raw="},
      {"server record in the reply",
       "fault cap.reply 1 raw=" + outside::text::hex(instanceStatus(0) + deltasStatus(0, 3) +
                                                     record(1, 0, "S3-0001", "\"NOTE\":\"x\";"))},
      {"no CAP: at all", "fault cap.reply 1 body=" + outside::text::hex("<html>portal</html>")},
      {"HTTP 500", "fault http 1 status=500"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fx.faults().clear().ok());
    addFault(row.rule);
    uint8_t resync = 0;
    // No answer is no refusal: the account may be right, and the error text says what went wrong instead.
    EXPECT_EQ(RVN_CAP_Authenticate(&resync), kNoAnswer);
    char text[512] = {};
    RVN_CAP_GetErrorText(text, sizeof text);
    EXPECT_NE(std::string(text), "") << "the reason is told";
  }
  uint8_t resync = 0;
  EXPECT_EQ(RVN_CAP_Authenticate(&resync), kOk) << "each failure left the session unauthenticated";
}


// ---- Settings ------------------------------------------------------------------------------------------------

struct SettingsRow {
  const char* name;
  std::string connection;  // [Connection] of the file; %P stands for the server's port
  std::vector<std::pair<const char*, std::string>> registry;  // strings; "SecureSession" is an integer
  const char* scheme;
  const char* method;
};

class CapGateSettings : public CapGate, public ::testing::WithParamInterface<SettingsRow> {};

std::string withPort(std::string text, uint16_t port) {
  for (size_t at; (at = text.find("%P")) != std::string::npos;) text.replace(at, 2, std::to_string(port));
  return text;
}

TEST_P(CapGateSettings, ReachesTheServerItNames) {
  const SettingsRow& row = GetParam();
  writeSettings(withPort(row.connection, port));
  auto p = profile();
  for (const auto& [key, value] : row.registry) {
    if (std::string_view(key) == "SecureSession") {
      ASSERT_TRUE(p.writeInt("Connection", key, std::stoi(value)).ok());
    } else {
      ASSERT_TRUE(p.writeString("Connection", key, withPort(value, port)).ok());
    }
  }
  platform::http::testing::plainForSecure(true);
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  uint8_t resync = 0;
  ASSERT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].url, std::string(row.scheme) + "://127.0.0.1:" + std::to_string(port) + "/cap");
    EXPECT_EQ(observed[0].method, row.method);
  }
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, row.method);
  EXPECT_FALSE(reqs[0].absoluteForm);
  int agents = 0;
  for (const auto& [name, value] : reqs[0].headers) {
    if (lower(name) == "user-agent") {
      ++agents;
      EXPECT_EQ(value, "VoVoriro");
    }
  }
  EXPECT_EQ(agents, 1) << "exactly one User-Agent";
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
}

const std::string kSecureSet = "Secure Server URL=127.0.0.1\nSecure Port=%P\nSecure URI=/cap\n";
const std::string kPlainSet = "Server URL=127.0.0.1\nPort=%P\nURI=/cap\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, CapGateSettings,
    ::testing::Values(
        SettingsRow{"SecureByDefault", kSecureSet + "Server URL=plain.invalid\n", {}, "https", "POST"},
        SettingsRow{"FileSwitchesSecureOff", kPlainSet + "Use Secure Connection=0\n", {}, "http", "POST"},
        SettingsRow{"RegistrySecureSessionZeroWins",
                    kPlainSet + "Use Secure Connection=1\nSecure Server URL=secure.invalid\n",
                    {{"SecureSession", "0"}}, "http", "POST"},
        SettingsRow{"RegistrySecureSessionOneWins", kSecureSet + "Use Secure Connection=0\nServer URL=x.invalid\n",
                    {{"SecureSession", "1"}}, "https", "POST"},
        SettingsRow{"RegistryOverridesUriServerPort",
                    "Use Secure Connection=0\nServer URL=plain.invalid\nPort=1\nURI=/wrong\n",
                    {{"SecureSession", "0"}, {"Server URL", "127.0.0.1"}, {"Port", "%P"}, {"URI", "/cap"}},
                    "http", "POST"},
        SettingsRow{"RegistryOverridesTheSecureSet",
                    "Secure Server URL=secure.invalid\nSecure Port=1\nSecure URI=/wrong\n",
                    {{"Secure Server URL", "127.0.0.1"}, {"Secure Port", "%P"}, {"Secure URI", "/cap"}},
                    "https", "POST"},
        SettingsRow{"FileVerb", kPlainSet + "Use Secure Connection=0\nVerb=PUT\n", {}, "http", "PUT"},
        SettingsRow{"RegistryVerbOverridesFile", kPlainSet + "Use Secure Connection=0\nVerb=PUT\n",
                    {{"Verb", "PATCH"}}, "http", "PATCH"}),
    [](const ::testing::TestParamInfo<SettingsRow>& info) { return std::string(info.param.name); });

// A service that cannot be reached, or whose certificate is refused, gave no answer about the account.
class CapGateNoService : public CapGate, public ::testing::WithParamInterface<SettingsRow> {};

TEST_P(CapGateNoService, IsNotReportedAsARefusedAccount) {
  // The stand-in holds a request it cannot read whole for its read limit (10 s) before it closes the connection:
  // a handshake it cannot answer then fails after a tenth of a second instead.
  ASSERT_TRUE(fx.settings().set("limit.read-ms", "100").ok());
  writeSettings(withPort(GetParam().connection, port));
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  uint8_t resync = 0;
  EXPECT_EQ(RVN_CAP_Authenticate(&resync), kNoAnswer);
  char text[512] = {};
  RVN_CAP_GetErrorText(text, sizeof text);
  EXPECT_NE(std::string(text).find("127.0.0.1"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CapGateNoService,
    ::testing::Values(
        // Port 1 of the loopback: nothing listens there, the connection is refused.
        SettingsRow{"Unreachable", "Server URL=127.0.0.1\nPort=1\nURI=/cap\nUse Secure Connection=0\n", {}, "", ""},
        // The plain stand-in spoken to with TLS: the handshake fails as a refused certificate does.
        SettingsRow{"SecureHandshakeFails", "Secure Server URL=127.0.0.1\nSecure Port=%P\nSecure URI=/cap\n", {}, "",
                    ""}),
    [](const ::testing::TestParamInfo<SettingsRow>& info) { return std::string(info.param.name); });

// The stand-in's own install writes the overrides an end-to-end run uses; they beat a file that names another
// server and the secure set.
TEST_F(CapGate, InstalledOverridesPointTheSessionAtTheServer) {
  writeSettings("Secure Server URL=secure.invalid\nSecure Port=443\nServer URL=plain.invalid\nURI=/wrong\n");
  ASSERT_TRUE(fx.install(kCompany, kProduct, port).ok());
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  uint8_t resync = 0;
  ASSERT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  std::lock_guard lock(mu);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].url, "http://127.0.0.1:" + std::to_string(port) + "/cap");
}

TEST_F(CapGate, ProxyGetsTheAbsoluteTarget) {
  // The server named in the settings does not exist; the stand-in, as the proxy, answers for it.
  writeSettings("Server URL=nimbo.invalid\nPort=8080\nURI=/cap\nUse Secure Connection=0\n");
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 1, "127.0.0.1", port), kOk);
  uint8_t resync = 0;
  ASSERT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].absoluteForm);
  EXPECT_EQ(reqs[0].target, "http://nimbo.invalid:8080/cap");
}

// Without a server name nothing is connected, and the text names the setting that is missing.
TEST_F(CapGate, InitializeFailsWithoutAServerNameAndNamesTheSetting) {
  const std::pair<const char*, const char*> rows[] = {
      {"Use Secure Connection=0\nPort=80\n", "\"Server URL\" is empty"},
      {"Use Secure Connection=1\nServer URL=plain.invalid\nSecure Port=443\n", "\"Secure Server URL\" is empty"},
  };
  for (const auto& [settings, named] : rows) {
    SCOPED_TRACE(settings);
    writeSettings(settings);
    EXPECT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kFail);
    char text[512] = {};
    RVN_CAP_GetErrorText(text, sizeof text);
    EXPECT_NE(std::string(text).find(named), std::string::npos) << text;
    uint8_t resync = 0;
    EXPECT_EQ(RVN_CAP_Authenticate(&resync), kFail) << "not initialised";
  }
}

TEST_F(CapGate, SavedMessagesMaskThePasswordAndAreOwnerOnly) {
  const std::string tmp = platform::fs::tempFolder();
  auto dumps = [&](const char* prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    }
    return out;
  };
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  uint8_t resync = 0;
  ASSERT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  auto rvn = dumps("rvn");
  auto nvr = dumps("nvr");
  ASSERT_EQ(rvn.size(), 1u);
  ASSERT_EQ(nvr.size(), 1u);
  auto sent = platform::fs::readFile(rvn[0], 1 << 20);
  ASSERT_TRUE(sent.ok());
  const std::string body = requests()[0].body;
  std::string masked = body;
  masked.replace(masked.find("pw"), 2, "**");
  EXPECT_EQ(*sent, masked);
  EXPECT_EQ(sent->find("pw"), std::string::npos);
  auto got = platform::fs::readFile(nvr[0], 1 << 20);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->rfind("CAP:", 0), 0u);
  for (const auto& f : {rvn[0], nvr[0]}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // A failed exchange leaves its reply file empty.
  addFault("fault http 1 status=500");
  RVN_CAP_EndSession(0, 1);
  EXPECT_EQ(RVN_CAP_Authenticate(&resync), kNoAnswer);
  nvr = dumps("nvr");
  ASSERT_EQ(nvr.size(), 2u);
  size_t empty = 0;
  for (const auto& f : nvr) empty += std::filesystem::file_size(f) == 0 ? 1 : 0;
  EXPECT_EQ(empty, 1u);

  // Only the last exchanges' messages are kept: saving them never fills the temporary folder.
  for (int i = 0; i < 10; ++i) {
    RVN_CAP_EndSession(0, 1);
    (void)RVN_CAP_Authenticate(&resync);
  }
  EXPECT_EQ(dumps("rvn").size(), 8u);
  EXPECT_EQ(dumps("nvr").size(), 8u);
}

TEST_F(CapGate, SaveCapMessagesZeroSavesNothing) {
  writeSettings(plainConnection() + "Save CAP Messages=0\n");
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  uint8_t resync = 0;
  ASSERT_EQ(RVN_CAP_Authenticate(&resync), kOk);
  EXPECT_TRUE(std::filesystem::is_empty(platform::fs::tempFolder()));
}

// ---- Fetch ---------------------------------------------------------------------------------------------------

TEST_F(CapGate, GetAndPutBodiesByteForByte) {
  auto id = fx.seed("Ann", outside::nimbo::kContacts, {{"Given-Name", "Bo"}});
  ASSERT_TRUE(id.ok());
  openSession(1);
  CCAPItemList* items = nullptr;
  ASSERT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
  const std::string instance =
      B({0x34, 0, 0, 0, 0x11, 0x00, 0x03, 'A', 'n', 'n', 0x00, 0x02, 'p', 'w', 0, 4, 0, 0, 0, 1, 0, 0});
  const std::string get = "CAP:" + instance + B({0x30, 0, 0, 0, 0x1b, 0x14}) + kClient + B({0x01, 0x03, 0, 0, 0, 0});
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(outside::text::hex(reqs[1].body), outside::text::hex(get));

  CCAPItemList put;
  addItem(put, CCAPItem::kAdded, "{G-01}", nullptr, 5, {{"Given-Name", "Cy"}, {"NOTE", ""}});
  addItem(put, CCAPItem::kModified, "{G-02}", id->c_str(), 6, {{"Given-Name", "Bo"}, {"NOTE", ""}});
  addItem(put, CCAPItem::kDeleted, "{G-03}", "S3-0009", 7, {});
  addItem(put, CCAPItem::kNone, "{G-04}", "S3-0010", 8, {{"Given-Name", "skipped"}});
  addFault("fault cap.item.status 3 status=0");  // the Delete of an id the server does not hold: accepted
  ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk);
  const std::string addText = "\"Given-Name\":\"Cy\";";
  const std::string modText = "\"Given-Name\":\"Bo\";\"NOTE\":\"\";";
  const std::string putBody = "CAP:" + instance + B({0x31, 0, 0, 0, 0x17, 0x14}) + kClient + B({0x01, 0x03}) +
                              B({0x01, 0, 0, 0, static_cast<int>(11 + addText.size()), 0, 0, 0, 5, 0x06}) +
                              "{G-01}" + addText +
                              B({0x04, 0, 0, 0, static_cast<int>(5 + id->size() + modText.size()), 0, 0, 0, 6,
                                 static_cast<int>(id->size())}) +
                              *id + modText + B({0x02, 0, 0, 0, 0x0c, 0, 0, 0, 7, 0x07}) + "S3-0009";
  reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(outside::text::hex(reqs[2].body), outside::text::hex(putBody));
}

TEST_F(CapGate, FullFetchOfEachSectionGivesTypedProperties) {
  const struct {
    const char* what;
    int32_t section;
    int cls;
    std::vector<Pair> pairs;
    const char* name;
    int32_t type;
    const char* value;
  } rows[] = {
      {"contacts", 1, outside::nimbo::kContacts,
       {{"Given-Name", "Ann"}, {"E-Mail-Hone", "a@home"}, {"given-name", "dropped"}, {"N-BASEID", "dropped"}},
       "E-Mail-Hone", CCAPProperty::kText, "a@home"},
      {"tasks", 2, outside::nimbo::kTasks, {{"SUMMARY", "Call"}, {"PRIORITY", "2"}, {"Completed-Flag", "1"}},
       "PRIORITY", CCAPProperty::kNumber, "2"},
      {"appointments", 3, outside::nimbo::kAppointments,
       {{"SUMMARY", "Lunch"}, {"DTSTART", "20240105T120000"}, {"N-ALLDAY", "0"}}, "DTSTART",
       CCAPProperty::kDateTime, "20240105T120000"},
      {"notes", 4, outside::nimbo::kNotes, {{"BODY", "text \"quoted\"; and more"}, {"CATEGORIES", "x"}}, "BODY",
       CCAPProperty::kText, "text \"quoted\"; and more"},
  };
  ASSERT_EQ(RVN_CAP_InitializeEx("Ann", "pw", 0, "", 0), kOk);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto first = fx.seed("Ann", row.cls, row.pairs);
    auto second = fx.seed("Ann", row.cls, {{"CATEGORIES", "second"}});
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_EQ(RVN_CAP_OpenSection(row.section, 0), kOk);
    CCAPItemList* items = nullptr;
    ASSERT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->GetCount(), 2u);
    const CCAPItem& item = **items->begin();
    EXPECT_EQ(item.GetKind(), CCAPItem::kAdded);
    EXPECT_STREQ(item.GetId(1), first->c_str());
    auto stored = fx.item("Ann", row.cls, *first);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(item.GetNumber(1), (*stored)->cn);
    const CCAPProperty* p = item.FindProperty(row.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetType(), row.type);
    EXPECT_EQ(p->GetValue(), row.value);
    for (const auto& property : item) EXPECT_STRNE(property->GetName(), "N-BASEID");
    EXPECT_EQ(RVN_CAP_CloseSection(), kOk);
  }
}

TEST_F(CapGate, AppointmentRecurrenceAndExceptions) {
  auto series = fx.seed("Ann", outside::nimbo::kAppointments,
                        {{"SUMMARY", "Standup"},
                         {"RRULE", "FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20241231T000000Z"},
                         {"EXDATE", "20240108T090000,20240110T090000"},
                         {"RDATE", "20240113T090000,"}});
  auto exception = fx.seed("Ann", outside::nimbo::kAppointments,
                           {{"SUMMARY", "Moved"}, {"N-EXCEPTFLAG", "0"}, {"RRULE", ""}});
  auto badRule = fx.seed("Ann", outside::nimbo::kAppointments, {{"SUMMARY", "Odd"}, {"RRULE", "FREQ=DAILY;COUNT=3"}});
  ASSERT_TRUE(series.ok() && exception.ok() && badRule.ok());
  openSession(3);
  CCAPItemList* items = nullptr;
  ASSERT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
  ASSERT_EQ(items->GetCount(), 3u);
  auto it = items->begin();
  const CCAPItem& s = **it++;
  ASSERT_NE(s.GetRecurrence(), nullptr);
  EXPECT_TRUE(s.HasRecurrence());
  EXPECT_EQ(s.GetRecurrence()->GetFrequency(), cap::model::CCAPRecurrence::kWeekly);
  EXPECT_EQ(s.GetRecurrence()->ExDates(), (std::vector<std::string>{"20240108T090000", "20240110T090000"}));
  EXPECT_EQ(s.GetRecurrence()->RDates(), (std::vector<std::string>{"20240113T090000", ""}));
  EXPECT_FALSE(s.IsException());
  EXPECT_STREQ(s.GetId(0), series->c_str());
  const CCAPItem& e = **it++;
  EXPECT_TRUE(e.IsException()) << "N-EXCEPTFLAG 0 still marks the exception";
  EXPECT_STREQ(e.GetId(0), "") << "an exception loses its client id after the fetch";
  ASSERT_NE(e.GetRecurrence(), nullptr) << "an empty RRULE leaves a recurrence of frequency 0";
  EXPECT_EQ(e.GetRecurrence()->GetFrequency(), cap::model::CCAPRecurrence::kNone);
  const CCAPItem& odd = **it++;
  EXPECT_EQ(odd.GetRecurrence(), nullptr) << "a rule with COUNT is refused and its recurrence dropped";
  EXPECT_EQ(propertyValue(odd, "SUMMARY"), "Odd");
}

// A fetch decoded one record at a time gives what the whole fetch gives, record for record: kinds, ids, numbers,
// values, repeats and exceptions (an exception without its client id). Read without whole, a record carries
// only what places it; reads outside the fetch, after a failed fetch or after the close find nothing.
TEST_F(CapGate, FetchedRecordsDecodeOneAtATimeAsTheWholeFetch) {
  const int cls = outside::nimbo::kAppointments;
  ASSERT_TRUE(fx.seed("Ann", cls,
                      {{"SUMMARY", "Standup"},
                       {"DTSTART", "20240101T090000"},
                       {"RRULE", "FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20241231T000000Z"},
                       {"EXDATE", "20240108T090000"}})
                  .ok());
  ASSERT_TRUE(fx.seed("Ann", cls, {{"SUMMARY", "Moved"}, {"DTSTART", "20240103T100000"}, {"N-EXCEPTFLAG", "0"}}).ok());
  auto plain = fx.seed("Ann", cls, {{"SUMMARY", "Lunch"}, {"DTSTART", "20240105T120000"}});
  ASSERT_TRUE(plain.ok());
  auto since = fx.currentCn("Ann", cls);
  ASSERT_TRUE(since.ok());
  ASSERT_TRUE(fx.editAsOtherClient("Ann", cls, *plain, {{"SUMMARY", "Late lunch"}}).ok());
  ASSERT_TRUE(fx.seed("Ann", cls, {{"SUMMARY", "New"}}).ok());
  openSession(3);

  // An item as text: kind, ids, number, repeat, exception and every value in order.
  auto describe = [](const CCAPItem& item) {
    std::string text = std::to_string(item.GetKind()) + " " + (item.GetId(0) ? item.GetId(0) : "") + "/" +
                       (item.GetId(1) ? item.GetId(1) : "") + " " + std::to_string(item.GetNumber(1)) +
                       (item.HasRecurrence() ? " repeats" : "") + (item.IsException() ? " exception" : "");
    if (const auto* r = item.GetRecurrence()) text += " freq " + std::to_string(r->GetFrequency());
    for (const auto& p : item) {
      text += std::string(" ") + p->GetName() + "=" + p->GetValue() + (p->GetFieldId() ? " id " : "") +
              (p->GetFieldId() ? p->GetFieldId() : "");
    }
    return text;
  };
  for (const int32_t from : {int32_t{0}, static_cast<int32_t>(*since)}) {
    SCOPED_TRACE("since " + std::to_string(from));
    CCAPItemList* items = nullptr;
    ASSERT_EQ(RVN_CAP_GetSection(&items, from), kOk);
    std::vector<std::string> whole;
    for (const auto& item : *items) whole.push_back(describe(*item));
    ASSERT_EQ(whole.size(), from == 0 ? 4u : 2u);

    int32_t count = -1;
    ASSERT_EQ(RVN_CAP_FetchSection(from, &count), kOk);
    EXPECT_EQ(items->GetCount(), 0u) << "the item list is emptied and nothing decoded into it";
    std::vector<std::string> one;
    for (int32_t i = 0; i < count; ++i) {
      CCAPItem* item = nullptr;
      ASSERT_EQ(RVN_CAP_ReadFetchedItem(i, 1, &item), kOk);
      one.push_back(describe(*item));
      // What a reader does to the item it was handed ends with it: the next item's values are its own.
      for (const auto& p : *item) {
        p->SetFieldId("left over");
        p->SetValue("20991231T235959");
      }
    }
    EXPECT_EQ(one, whole);
  }

  int32_t count = 0;
  ASSERT_EQ(RVN_CAP_FetchSection(0, &count), kOk);
  ASSERT_EQ(count, 4);
  CCAPItem* item = nullptr;
  ASSERT_EQ(RVN_CAP_ReadFetchedItem(0, 0, &item), kOk);
  EXPECT_TRUE(item->HasRecurrence());
  EXPECT_EQ(propertyValue(*item, "DTSTART"), "20240101T090000");
  EXPECT_EQ(propertyValue(*item, "SUMMARY"), "<none>") << "a value that does not place the item waits";
  ASSERT_EQ(RVN_CAP_ReadFetchedItem(1, 0, &item), kOk);
  EXPECT_TRUE(item->IsException());
  EXPECT_STREQ(item->GetId(0), "");
  EXPECT_EQ(propertyValue(*item, "DTSTART"), "20240103T100000");

  EXPECT_EQ(RVN_CAP_ReadFetchedItem(4, 1, &item), kSectionFailed);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(RVN_CAP_ReadFetchedItem(-1, 1, &item), kFail);
  EXPECT_EQ(RVN_CAP_ReadFetchedItem(0, 1, nullptr), kFail);
  EXPECT_EQ(RVN_CAP_FetchSection(0, nullptr), kFail);
  rawReply(instanceStatus(0) + deltasStatus(0, 1) + record(1, 0, "S1-1", "\"SUMMARY\":\"x\";") + B({0x07}));
  EXPECT_EQ(RVN_CAP_FetchSection(0, &count), kGetFailed);
  EXPECT_EQ(count, 0) << "nothing of a reply that failed is handed on";
  EXPECT_EQ(RVN_CAP_ReadFetchedItem(0, 1, &item), kSectionFailed);
  ASSERT_TRUE(fx.faults().clear().ok());
  ASSERT_EQ(RVN_CAP_FetchSection(0, &count), kOk);
  ASSERT_EQ(RVN_CAP_CloseSection(), kOk);
  EXPECT_EQ(RVN_CAP_ReadFetchedItem(0, 1, &item), kFail) << "no section";
}

TEST_F(CapGate, IncrementalFetchHonoursTheWindow) {
  const int cls = outside::nimbo::kContacts;
  auto a = fx.seed("Ann", cls, {{"Given-Name", "A"}});  // 110
  auto b = fx.seed("Ann", cls, {{"Given-Name", "B"}});  // 120
  auto c = fx.seed("Ann", cls, {{"Given-Name", "C"}});  // 130
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto since = fx.currentCn("Ann", cls);
  ASSERT_TRUE(since.ok());
  ASSERT_TRUE(fx.editAsOtherClient("Ann", cls, *b, {{"Given-Name", "B2"}}).ok());
  ASSERT_TRUE(fx.deleteAsOtherClient("Ann", cls, *c).ok());
  auto d = fx.seed("Ann", cls, {{"Given-Name", "D"}});
  auto atEdge = fx.seed("Ann", cls, {{"Given-Name", "edge"}}, *since + 1000 + 5);
  auto past = fx.seed("Ann", cls, {{"Given-Name", "past"}}, *since + 1000 + 6);
  ASSERT_TRUE(d.ok() && atEdge.ok() && past.ok());

  openSession(1);
  CCAPItemList* items = nullptr;
  ASSERT_EQ(RVN_CAP_GetSection(&items, static_cast<int32_t>(*since)), kOk);
  std::vector<std::pair<int32_t, std::string>> got;
  for (const auto& item : *items) got.emplace_back(item->GetKind(), item->GetId(1));
  const std::vector<std::pair<int32_t, std::string>> want = {
      {CCAPItem::kModified, *b}, {CCAPItem::kDeleted, *c}, {CCAPItem::kAdded, *d}, {CCAPItem::kAdded, *atEdge},
      {CCAPItem::kAdded, *past}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(propertyValue(**items->begin(), "Given-Name"), "B2");

  // Since moved up by 1000: the Add at since + 5 falls inside the window, the one at since + 6 does not.
  CCAPItemList* again = nullptr;
  ASSERT_EQ(RVN_CAP_GetSection(&again, static_cast<int32_t>(*since + 1000)), kOk);
  EXPECT_EQ(again, items) << "the section's list keeps its address";
  ASSERT_EQ(again->GetCount(), 1u) << "a fetch empties the list first";
  EXPECT_STREQ((*again->begin())->GetId(1), past->c_str());
}

// Replies typed by hand: each row's reply after "CAP:", the since-number, and what the fetch must give.
TEST_F(CapGate, FetchReplyDispatch) {
  const int32_t kNear = INT32_MAX - 2;
  const struct {
    const char* what;
    std::string reply;
    int32_t since;
    HResult hr;
    size_t items;
  } rows[] = {
      {"record before any class ends quietly", instanceStatus(0) + record(1, 0, "S3-1", "\"NOTE\":\"x\";"), 0, kOk,
       0},
      {"delete ignored with since 0, modify above the window taken",
       instanceStatus(0) + deltasStatus(0, 3) + record(2, 9, "S3-1", "") + record(4, 6, "S3-2", "") +
           record(4, 5, "S3-3", ""),
       0, kOk, 1},
      {"window near the int32 limit", instanceStatus(0) + deltasStatus(0, 3) + record(1, INT32_MAX, "S3-1", ""),
       kNear, kOk, 0},
      {"empty name ends the record",
       instanceStatus(0) + deltasStatus(0, 3) +
           record(1, 0, "S3-1", "\"NOTE\":\"a\";\"TITLE\":\"b\";\"\":\"c\";\"NICKNAME\":\"d\";"),
       0, kOk, 1},
      {"unknown operation stops quietly",
       instanceStatus(0) + deltasStatus(0, 3) + record(1, 0, "S3-1", "") + msg(5, "xx") + record(1, 0, "S3-2", ""),
       0, kOk, 1},
      {"a class outside 1 to 5 keeps the current one",
       instanceStatus(0) + deltasStatus(0, 3) + deltasStatus(0, 9) + record(1, 0, "S3-1", ""), 0, kOk, 1},
      {"fetch refused", instanceStatus(0) + deltasStatus(1, 3), 0, kGetFailed, 0},
      {"return status not 0 is a failure", instanceStatus(0) + msg(0, B({1, 7})), 0, kGetFailed, 0},
      {"length past the body", instanceStatus(0) + deltasStatus(0, 3) + record(1, 0, "S3-1", "").substr(0, 8), 0,
       kGetFailed, 0},
      {"partial trailing header", instanceStatus(0) + deltasStatus(0, 3) + record(1, 0, "S3-1", "") + B({1, 0}), 0,
       kGetFailed, 1},
      {"server id longer than an item holds",
       instanceStatus(0) + deltasStatus(0, 3) + record(1, 0, std::string(64, 'x'), ""), 0, kGetFailed, 0},
      {"client instance refused", instanceStatus(1) + deltasStatus(0, 3), 0, kGetFailed, 0},
  };
  openSession(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fx.faults().clear().ok());
    rawReply(row.reply);
    CCAPItemList* items = nullptr;
    EXPECT_EQ(RVN_CAP_GetSection(&items, row.since), row.hr);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->GetCount(), row.items);
    if (std::string_view(row.what) == "empty name ends the record") {
      const CCAPItem& item = **items->begin();
      EXPECT_EQ(item.PropertyCount(), 2u);
      EXPECT_EQ(propertyValue(item, "TITLE"), "b");
    }
  }
}

// Records whose pairs come in other orders, with names a section does not know, in other letter cases or twice
// decode alike whichever record was read before them.
TEST_F(CapGate, FetchedRecordsDecodeAlikeInAnyOrderOfReading) {
  const std::string texts[] = {
      "\"TITLE\":\"a\";\"NOTE\":\"b\";",
      "\"NOTE\":\"c\";\"TITLE\":\"d\";",
      "\"TITLE\":\"e\";\"BOGUS\":\"f\";\"NOTE\":\"g\";",
      "\"title\":\"h\";\"NOTE\":\"i\";\"NOTE\":\"j\";",
      "\"BOGUS\":\"k\";\"TITLE\":\"l\";",
  };
  std::string reply = instanceStatus(0) + deltasStatus(0, 3);
  for (size_t i = 0; i < std::size(texts); ++i) {
    reply += record(1, static_cast<int32_t>(10 + i), "S3-" + std::to_string(i + 1), texts[i]);
  }
  openSession(1);
  auto describe = [](const CCAPItem& item) {
    std::string text;
    for (const auto& p : item) text += std::string(p->GetName() ? p->GetName() : "?") + "=" + p->GetValue() + " ";
    return text;
  };
  auto readAll = [&](bool backwards) {
    EXPECT_TRUE(fx.faults().clear().ok());
    rawReply(reply);
    int32_t count = 0;
    EXPECT_EQ(RVN_CAP_FetchSection(0, &count), kOk);
    std::vector<std::string> read(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
      const int32_t i = backwards ? count - 1 - k : k;
      CCAPItem* item = nullptr;
      EXPECT_EQ(RVN_CAP_ReadFetchedItem(i, 1, &item), kOk);
      if (item) read[static_cast<size_t>(i)] = describe(*item);
    }
    return read;
  };
  const std::vector<std::string> forwards = readAll(false);
  ASSERT_EQ(forwards.size(), std::size(texts));
  EXPECT_EQ(forwards[0], "TITLE=a NOTE=b ");
  EXPECT_EQ(forwards[1], "NOTE=c TITLE=d ");
  EXPECT_EQ(forwards[2], "TITLE=e NOTE=g ");
  EXPECT_EQ(forwards[4], "TITLE=l ");
  EXPECT_EQ(readAll(true), forwards);
  // Read without whole, a section whose values place nothing gives each item's kind, ids and number alone.
  CCAPItem* item = nullptr;
  ASSERT_EQ(RVN_CAP_ReadFetchedItem(2, 0, &item), kOk);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetKind(), CCAPItem::kAdded);
  EXPECT_STREQ(item->GetId(1), "S3-3");
  EXPECT_EQ(item->GetNumber(1), 12);
  EXPECT_EQ(item->PropertyCount(), 0u);
  ASSERT_EQ(RVN_CAP_ReadFetchedItem(2, 1, &item), kOk);
  EXPECT_EQ(describe(*item), forwards[2]);
}

// The fetch's status carries the service's change number of the class; it is handed on for the section fetched
// and only after a fetch that succeeded.
TEST_F(CapGate, AFetchHandsOnTheServicesChangeNumber) {
  const int cls = outside::nimbo::kContacts;
  ASSERT_TRUE(fx.seed("Ann", cls, {{"Given-Name", "A"}}).ok());
  int32_t number = -1;
  EXPECT_EQ(RVN_CAP_GetServerNumber(&number), kFail) << "no section";
  EXPECT_EQ(number, 0);
  openSession(1);
  EXPECT_EQ(RVN_CAP_GetServerNumber(&number), kFail) << "nothing fetched yet";
  CCAPItemList* items = nullptr;
  ASSERT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
  ASSERT_EQ(RVN_CAP_GetServerNumber(&number), kOk);
  auto current = fx.currentCn("Ann", cls);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(number, *current);
  EXPECT_EQ(RVN_CAP_GetServerNumber(nullptr), kFail);

  const struct {
    const char* what;
    std::string reply;
    HResult hr;
    int32_t number;
  } rows[] = {
      {"the fetched class's number", instanceStatus(0) + deltasStatus(0, 3, 777), kOk, 777},
      {"the status of another class", instanceStatus(0) + deltasStatus(0, 1, 777), kFail, 0},
      {"a number no since-number can carry", instanceStatus(0) + deltasStatus(0, 3, 0x80000000u), kFail, 0},
      {"a refused fetch", instanceStatus(0) + deltasStatus(1, 3, 777), kFail, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fx.faults().clear().ok());
    rawReply(row.reply);
    (void)RVN_CAP_GetSection(&items, 0);
    EXPECT_EQ(RVN_CAP_GetServerNumber(&number), row.hr);
    EXPECT_EQ(number, row.number);
  }
}

TEST_F(CapGate, OpenSectionRefusesABadTypeAndChangesNothing) {
  EXPECT_EQ(RVN_CAP_OpenSection(7, 0), kFail);
  CCAPItemList* items = nullptr;
  EXPECT_EQ(RVN_CAP_GetSection(&items, 0), kFail) << "no section";
  ASSERT_TRUE(fx.seed("Ann", outside::nimbo::kContacts, {{"Given-Name", "A"}}).ok());
  openSession(1);
  ASSERT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
  ASSERT_EQ(items->GetCount(), 1u);
  EXPECT_EQ(RVN_CAP_OpenSection(0, 0), kFail);
  EXPECT_EQ(RVN_CAP_OpenSection(5, 0), kFail);
  EXPECT_EQ(items->GetCount(), 1u) << "the open section kept its items";
  CCAPItemList* again = nullptr;
  EXPECT_EQ(RVN_CAP_GetSection(&again, 0), kOk) << "and is still current";
  EXPECT_EQ(again, items);
}

TEST_F(CapGate, ShutdownThenANewSessionBuildsNewBuffers) {
  ASSERT_TRUE(fx.seed("Ann", outside::nimbo::kNotes, {{"BODY", "n"}}).ok());
  openSession(4);
  CCAPItemList* items = nullptr;
  ASSERT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
  EXPECT_EQ(RVN_CAP_Shutdown(), kOk);
  ASSERT_EQ(RVN_CAP_OpenSection(4, 0), kOk);
  ASSERT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
  EXPECT_EQ(items->GetCount(), 1u);
  EXPECT_EQ(RVN_CAP_QueryFolders(), kOk);
}

// ---- Put -----------------------------------------------------------------------------------------------------

TEST_F(CapGate, PutFillsServerIdsAndTheServerHoldsTheChanges) {
  const int cls = outside::nimbo::kTasks;
  auto keep = fx.seed("Ann", cls, {{"SUMMARY", "old"}, {"PRIORITY", "1"}});
  auto gone = fx.seed("Ann", cls, {{"SUMMARY", "gone"}});
  ASSERT_TRUE(keep.ok() && gone.ok());
  openSession(2);
  const size_t before = requestCount();
  CCAPItemList empty;
  EXPECT_EQ(RVN_CAP_PutSectionEx(&empty), kOk);
  EXPECT_EQ(RVN_CAP_PutSectionEx(nullptr), kOk);
  EXPECT_EQ(requestCount(), before) << "an empty put sends nothing";

  CCAPItemList put;
  CCAPItem* added = addItem(put, CCAPItem::kAdded, "{A-1}", nullptr, 1, {{"SUMMARY", "new"}, {"DESCRIPTION", ""}});
  CCAPItem* modified =
      addItem(put, CCAPItem::kModified, "{A-2}", keep->c_str(), 2, {{"SUMMARY", "changed"}, {"PRIORITY", ""}});
  CCAPItem* deleted = addItem(put, CCAPItem::kDeleted, "{A-3}", gone->c_str(), 3, {});
  ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk);

  ASSERT_NE(added->GetId(1), nullptr);
  auto stored = fx.item("Ann", cls, added->GetId(1));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(added->GetNumber(1), (*stored)->cn);
  EXPECT_EQ((*stored)->pairs, (std::vector<Pair>{{"SUMMARY", "new"}}));
  auto kept = fx.item("Ann", cls, *keep);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ(modified->GetNumber(1), (*kept)->cn);
  EXPECT_EQ((*kept)->pairs, (std::vector<Pair>{{"SUMMARY", "changed"}})) << "the empty PRIORITY cleared it";
  auto removed = fx.item("Ann", cls, *gone);
  ASSERT_TRUE(removed.ok() && removed->has_value());
  EXPECT_TRUE((*removed)->deleted);
  EXPECT_STREQ(deleted->GetId(1), gone->c_str());
  EXPECT_EQ(deleted->GetNumber(1), 0) << "an answered Delete";
  auto changes = fx.clientChanges();
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ((*changes)[0].id, "{A-1}");
  EXPECT_EQ((*changes)[0].clientCn, 1);
}

TEST_F(CapGate, AppointmentPutCarriesRecurrenceAndExceptionValues) {
  openSession(3);
  CCAPItemList put;
  CCAPItem* series = addItem(put, CCAPItem::kAdded, "{S}", nullptr, 1, {{"SUMMARY", "Standup"}});
  auto rule = std::make_unique<cap::model::CCAPRecurrence>();
  rule->SetFrequency(cap::model::CCAPRecurrence::kDaily);
  rule->AddExDate("20240102T090000");
  series->SetRecurrence(std::move(rule));
  series->SetBaseId("20240105T090000");
  CCAPItem* exception = addItem(put, CCAPItem::kAdded, "{E}", nullptr, 2, {{"SUMMARY", "Moved"}});
  exception->SetException(true);
  exception->SetBaseId("20240103T090000");
  CCAPItem* blank = addItem(put, CCAPItem::kAdded, "{B}", nullptr, 3, {{"SUMMARY", ""}, {"DESCRIPTION", ""}});
  (void)blank;
  ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk);
  const std::string body = requests().back().body;
  EXPECT_NE(body.find("\"SUMMARY\":\"Standup\";\"RRULE\":\"FREQ=DAILY\";\"EXDATE\":\"20240102T090000\";"
                      "\"RDATE\":\"20240105T090000\";"),
            std::string::npos);
  EXPECT_NE(body.find("\"SUMMARY\":\"Moved\";\"N-EXCEPTFLAG\":\"20240103T090000\";\"N-BASEID\":\"\";"),
            std::string::npos);
  EXPECT_NE(body.find(B({0x03}) + "{B}"), std::string::npos);
  EXPECT_EQ(body.find("DESCRIPTION"), std::string::npos) << "an Add of empty values lists none";
}

// A series goes with every exclusion date however many there are: 60 of them (over the 511 characters the
// builders keep for other uses) all reach the service, so no deleted occurrence comes back.
TEST_F(CapGate, SeriesWithManyExclusionsSendsThemAll) {
  openSession(3);
  CCAPItemList put;
  CCAPItem* series = addItem(put, CCAPItem::kAdded, "{S}", nullptr, 1, {{"SUMMARY", "Standup"}});
  auto rule = std::make_unique<cap::model::CCAPRecurrence>();
  rule->SetFrequency(cap::model::CCAPRecurrence::kDaily);
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    char date[24];  // room for any int, though a date needs 15
    std::snprintf(date, sizeof date, "2024%02d%02dT090000", 1 + i / 28, 1 + i % 28);
    ASSERT_TRUE(rule->AddExDate(date));
    expected += (i ? "," : "") + std::string(date);
  }
  ASSERT_GT(expected.size(), cap::model::CCAPRecurrence::kMaxTextLength);
  series->SetRecurrence(std::move(rule));
  ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk);
  EXPECT_NE(requests().back().body.find("\"EXDATE\":\"" + expected + "\";"), std::string::npos);
}

// An exception's change goes as a Modify of its series' id, and the series is rewritten in the same put: each
// ModifyStatus lands on its own item, in the order sent. A rewrite that keeps no exception still names RDATE,
// and the server drops the exceptions it no longer lists.
TEST_F(CapGate, ExceptionAndSeriesModifiesOfOneIdEachGetTheirOwnNumber) {
  const int cls = outside::nimbo::kAppointments;
  auto series = fx.seed("Ann", cls, {{"SUMMARY", "Yoga"}, {"DTSTART", "20250305T180000"},
                                     {"RRULE", "FREQ=WEEKLY;BYDAY=WE"}});
  ASSERT_TRUE(series.ok());
  ASSERT_TRUE(fx.seedException("Ann", cls, *series, "20250320", {{"SUMMARY", "Yoga"}, {"DTSTART", "20250320T180000"}})
                  .ok());
  ASSERT_TRUE(fx.seedException("Ann", cls, *series, "20250402", {{"SUMMARY", "Yoga"}, {"DTSTART", "20250402T190000"}})
                  .ok());
  openSession(3);
  {
    CCAPItemList put;
    CCAPItem* exception = addItem(put, CCAPItem::kModified, "{E}", series->c_str(), 1, {{"DESCRIPTION", "mat"}});
    exception->SetException(true);
    exception->SetBaseId("20250320");
    CCAPItem* rewrite = addItem(put, CCAPItem::kModified, "{S}", series->c_str(), 2, {});
    rewrite->SetHasRecurrence(true);
    rewrite->SetBaseId("20250320");
    ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk);
    auto changed = fx.item("Ann", cls, *series, "20250320");
    auto seriesRow = fx.item("Ann", cls, *series);
    ASSERT_TRUE(changed.ok() && *changed && seriesRow.ok() && *seriesRow);
    EXPECT_EQ((*changed)->pairs, (std::vector<Pair>{{"SUMMARY", "Yoga"}, {"DTSTART", "20250320T180000"},
                                                    {"N-EXCEPTFLAG", "20250320"}, {"DESCRIPTION", "mat"}}));
    EXPECT_EQ(rewrite->GetNumber(1), (*seriesRow)->cn);
    EXPECT_GT(exception->GetNumber(1), 0);
    EXPECT_LT(exception->GetNumber(1), rewrite->GetNumber(1)) << "the exception's own number, not the series'";
    auto kept = fx.exceptionsOf("Ann", cls, *series);
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept->size(), 1u) << "the rewrite's RDATE no longer lists 2 April";
    EXPECT_EQ((*kept)[0].instance, "20250320");
    EXPECT_EQ((*kept)[0].cn, (*seriesRow)->cn) << "a series change carries its exceptions along";
  }
  {
    CCAPItemList put;
    CCAPItem* rewrite = addItem(put, CCAPItem::kModified, "{S}", series->c_str(), 3, {});
    rewrite->SetHasRecurrence(true);
    ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk);
    EXPECT_NE(requests().back().body.find("\"RDATE\":\"\";"), std::string::npos);
    auto kept = fx.exceptionsOf("Ann", cls, *series);
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(kept->empty());
  }
  {
    // More statuses of an id than Modifies of it sent: the put fails rather than writing one item twice.
    CCAPItemList put;
    addItem(put, CCAPItem::kModified, "{S}", series->c_str(), 4, {{"SUMMARY", "Yoga"}});
    rawReply(instanceStatus(0) + msg(0, B({0, 0x31}) + S8(kClient) + S8(B({1})) + be32(900)) +
             msg(0, B({0, 0x04}) + S8(*series) + be32(910)) + msg(0, B({0, 0x04}) + S8(*series) + be32(920)));
    EXPECT_EQ(RVN_CAP_PutSectionEx(&put), kPutFailed);
  }
}

TEST_F(CapGate, PutRefusalsFailAndTellWhichItemsGotIds) {
  const int cls = outside::nimbo::kContacts;
  auto known = fx.seed("Ann", cls, {{"Given-Name", "K"}});
  ASSERT_TRUE(known.ok());
  const struct {
    const char* what;
    std::string rule;
    HResult hr;
  } rows[] = {
      {"offer refused", "fault cap.offer.status 1 status=1", kPutFailed},
      {"add refused", "fault cap.item.status 1 status=1", kPutFailed},
      {"add answered without a server id", "fault cap.addstatus 1 empty-second-id", kPutFailed},
      {"add answered for an unknown id", "fault cap.addstatus 1 unknown-id", kPutFailed},
      {"return status 0 before the statuses",
       "fault cap.reply 1 raw=" + outside::text::hex(instanceStatus(0) + msg(0, B({0, 7}))), kPutFailed},
      {"return status refusing the offer",
       "fault cap.reply 1 raw=" + outside::text::hex(instanceStatus(0) + msg(0, B({3, 7}))), kPutFailed},
  };
  openSession(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fx.faults().clear().ok());
    addFault(row.rule);
    CCAPItemList put;
    CCAPItem* add = addItem(put, CCAPItem::kAdded, "{N-1}", nullptr, 1, {{"Given-Name", "N"}});
    EXPECT_EQ(RVN_CAP_PutSectionEx(&put), row.hr);
    EXPECT_EQ(put.GetCount(), 1u);
    EXPECT_STREQ(add->GetId(1), "") << "no server id without a matching AddStatus";
  }

  // A Modify of an id the server does not hold: status 2, and nothing after it is taken.
  ASSERT_TRUE(fx.faults().clear().ok());
  CCAPItemList put;
  addItem(put, CCAPItem::kModified, "{M}", "S3-9999", 1, {{"Given-Name", "M"}});
  CCAPItem* later = addItem(put, CCAPItem::kAdded, "{L}", nullptr, 2, {{"Given-Name", "L"}});
  EXPECT_EQ(RVN_CAP_PutSectionEx(&put), kPutFailed);
  EXPECT_STREQ(later->GetId(1), "");
}

// A Modify or a Delete the reply leaves without a status was never said to be applied: the put fails, whether
// the reply answers nothing after the offer or only the other change.
TEST_F(CapGate, ChangesTheReplyLeavesUnansweredFailThePut) {
  const int cls = outside::nimbo::kContacts;
  auto known = fx.seed("Ann", cls, {{"Given-Name", "K"}});
  ASSERT_TRUE(known.ok());
  const std::string offered = instanceStatus(0) + msg(0, B({0, 0x31}) + S8(kClient) + S8(B({3})) + be32(900));
  const std::string modifyAnswered = msg(0, B({0, 0x04}) + S8(*known) + be32(910));
  const std::string deleteAnswered = msg(0, B({0, 0x02}) + S8(*known));
  const struct {
    const char* what;
    int32_t kind;
    std::string reply;
  } rows[] = {
      {"a Modify without its status", CCAPItem::kModified, offered},
      {"a Delete without its status", CCAPItem::kDeleted, offered},
      {"a Delete answered as a Modify", CCAPItem::kDeleted, offered + modifyAnswered},
  };
  openSession(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fx.faults().clear().ok());
    rawReply(row.reply);
    CCAPItemList put;
    const CCAPItem* sent = addItem(put, row.kind, "{K}", known->c_str(), 1, {{"Given-Name", "L"}});
    EXPECT_EQ(RVN_CAP_PutSectionEx(&put), kPutFailed);
    EXPECT_EQ(sent->GetNumber(1), -1) << "no number for a change left unanswered";
  }
  // Answered, each succeeds.
  for (const auto& [kind, answer] : {std::pair{CCAPItem::kModified, modifyAnswered},
                                     std::pair{CCAPItem::kDeleted, deleteAnswered}}) {
    ASSERT_TRUE(fx.faults().clear().ok());
    rawReply(offered + answer);
    CCAPItemList put;
    addItem(put, kind, "{K}", known->c_str(), 1, {{"Given-Name", "L"}});
    EXPECT_EQ(RVN_CAP_PutSectionEx(&put), kOk) << kind;
  }
}

std::string errorText() {
  char text[1024];
  const int32_t length = RVN_CAP_GetErrorText(text, sizeof text);
  EXPECT_EQ(static_cast<size_t>(length), std::string(text).size());
  return text;
}

// The service applies a Modify and a Delete but its reply gives them no status: the put fails and its text
// names the two changes (kind and id), not the answered Add.
TEST_F(CapGate, UnansweredChangesAreNamedInTheErrorText) {
  const int cls = outside::nimbo::kContacts;
  auto kept = fx.seed("Ann", cls, {{"Given-Name", "K"}});
  auto gone = fx.seed("Ann", cls, {{"Given-Name", "G"}});
  ASSERT_TRUE(kept.ok() && gone.ok());
  addFault("fault cap.item.status 1 match=modify drop");
  addFault("fault cap.item.status 1 match=delete drop");
  openSession(1);
  CCAPItemList put;
  CCAPItem* add = addItem(put, CCAPItem::kAdded, "{N-1}", nullptr, 1, {{"Given-Name", "N"}});
  addItem(put, CCAPItem::kModified, "{K}", kept->c_str(), 2, {{"Given-Name", "K2"}});
  addItem(put, CCAPItem::kDeleted, "{G}", gone->c_str(), 3, {});
  EXPECT_EQ(RVN_CAP_PutSectionEx(&put), kPutFailed);
  EXPECT_STRNE(add->GetId(1), "") << "the answered Add still learns its id";
  const std::string text = errorText();
  EXPECT_NE(text.find("no status for 2 of the 3 changes"), std::string::npos) << text;
  EXPECT_NE(text.find("Modify " + *kept), std::string::npos) << text;
  EXPECT_NE(text.find("Delete " + *gone), std::string::npos) << text;
  EXPECT_EQ(text.find("{N-1}"), std::string::npos) << text;

  // The next put that succeeds leaves no text behind.
  CCAPItemList next;
  addItem(next, CCAPItem::kAdded, "{N-2}", nullptr, 4, {{"Given-Name", "M"}});
  EXPECT_EQ(RVN_CAP_PutSectionEx(&next), kOk);
  EXPECT_EQ(errorText(), "");
}

// A send goes in batches of "Changes Per Request" changes, one exchange each; a refused batch stops the send
// and the batches before it keep their ids.
TEST_F(CapGate, PutSendsBatchesOfChangesPerRequest) {
  writeSettings(plainConnection() + "Changes Per Request=2\n");
  openSession(1);
  EXPECT_EQ(RVN_CAP_GetChangesPerRequest(), 2);
  {
    const size_t before = requestCount();
    CCAPItemList put;
    std::vector<CCAPItem*> adds;
    for (int i = 0; i < 5; ++i) {
      const std::string id = "{B-" + std::to_string(i) + "}";
      adds.push_back(addItem(put, CCAPItem::kAdded, id.c_str(), nullptr, i + 1, {{"Given-Name", "B"}}));
    }
    ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), before + 3);
    for (size_t r = before; r < sent.size(); ++r) {
      size_t count = 0;
      for (size_t at = sent[r].body.find("{B-"); at != std::string::npos; at = sent[r].body.find("{B-", at + 1)) ++count;
      EXPECT_EQ(count, r + 1 == sent.size() ? 1u : 2u);
    }
    for (CCAPItem* a : adds) EXPECT_STRNE(a->GetId(1), "");
  }
  {
    // The third change is refused: the first batch is kept, the fourth change (same batch) gets no id, the
    // fifth is never sent.
    addFault("fault cap.item.status 3 match=add status=1");
    const size_t before = requestCount();
    CCAPItemList put;
    std::vector<CCAPItem*> adds;
    for (int i = 0; i < 5; ++i) {
      const std::string id = "{C-" + std::to_string(i) + "}";
      adds.push_back(addItem(put, CCAPItem::kAdded, id.c_str(), nullptr, i + 1, {{"Given-Name", "C"}}));
    }
    EXPECT_EQ(RVN_CAP_PutSectionEx(&put), kPutFailed);
    EXPECT_EQ(requestCount(), before + 2);
    EXPECT_STRNE(adds[0]->GetId(1), "");
    EXPECT_STRNE(adds[1]->GetId(1), "");
    for (size_t i = 2; i < adds.size(); ++i) EXPECT_STREQ(adds[i]->GetId(1), "") << i;
    EXPECT_NE(errorText().find("refused the Add of {C-2} (status 1)"), std::string::npos) << errorText();
  }
}

// Large changes: a batch stops growing once its messages pass 4 MiB, so no request nears the service's 32 MiB.
TEST_F(CapGate, PutBatchesAreBoundedInBytes) {
  openSession(4);
  const std::string big(1536 * 1024, 'x');
  const size_t before = requestCount();
  CCAPItemList put;
  std::vector<CCAPItem*> adds;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "{L-" + std::to_string(i) + "}";
    adds.push_back(addItem(put, CCAPItem::kAdded, id.c_str(), nullptr, i + 1, {{"BODY", big.c_str()}}));
  }
  ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk) << errorText();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_LT(sent[before].body.size(), size_t{5} << 20);
  EXPECT_LT(sent[before + 1].body.size(), size_t{2} << 20);
  for (CCAPItem* a : adds) EXPECT_STRNE(a->GetId(1), "");
}

// A server that sends its reply a byte at a time never falls silent for the no-data time-out, but the
// exchange still ends at its overall deadline.
TEST_F(CapGate, DripReplyEndsAtTheExchangeDeadline) {
  platform::Settings s = platform::settings();
  s.receiveTimeoutMs = 2000;
  s.exchangeTimeoutMs = 700;
  platform::testing::setSettings(s);
  openSession(1);
  addFault("fault http 1 drip=50");
  CCAPItemList* items = nullptr;
  EXPECT_EQ(RVN_CAP_GetSection(&items, 0), kGetFailed);
  EXPECT_NE(errorText().find("did not complete within 700 ms"), std::string::npos) << errorText();
  // The session goes on with the next exchange.
  EXPECT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
}

// The put list is the caller's: once Put returned, a status naming its items finds nothing to write to.
TEST_F(CapGate, PutListIsForgottenWhenPutReturns) {
  openSession(1);
  {
    CCAPItemList put;
    addItem(put, CCAPItem::kAdded, "{F-1}", nullptr, 1, {{"Given-Name", "F"}});
    ASSERT_EQ(RVN_CAP_PutSectionEx(&put), kOk);
  }
  rawReply(instanceStatus(0) + deltasStatus(0, 3) +
           msg(0, B({0, 0x01}) + S8("{F-1}") + S8("S3-7777") + be32(500)));
  CCAPItemList* items = nullptr;
  EXPECT_EQ(RVN_CAP_GetSection(&items, 0), kGetFailed);
}

TEST_F(CapGate, AnItemThatCannotBeWrittenStopsThePutBeforeSending) {
  openSession(1);
  const size_t before = requestCount();
  CCAPItemList put;
  addItem(put, CCAPItem::kAdded, "{W-1}", nullptr, 1, {{"Given-Name", "W"}});
  CCAPItem* nameless = addItem(put, CCAPItem::kAdded, "{W-2}", nullptr, 2, {});
  nameless->AddProperty(textProperty(nullptr, "value without a name"));
  EXPECT_EQ(RVN_CAP_PutSectionEx(&put), kRequestFailed);
  EXPECT_EQ(requestCount(), before);
}

// ---- HTTP faults ---------------------------------------------------------------------------------------------

TEST_F(CapGate, HttpFaultsFailTheExchangeAndLoseNothing) {
  ASSERT_TRUE(fx.seed("Ann", outside::nimbo::kContacts, {{"Given-Name", "A"}}).ok());
  const struct {
    const char* what;
    std::string rule;
    HResult getHr;
    HResult putHr;
  } rows[] = {
      {"500 with a body", "status=500", kGetFailed, kGetFailed},
      {"401", "status=401", kGetFailed, kGetFailed},
      {"404", "status=404", kGetFailed, kGetFailed},
      {"200 without a body", "empty", kGetFailed, kGetFailed},
      {"truncated body", "truncate=12", kGetFailed, kGetFailed},
      {"closed without a reply", "close", kGetFailed, kGetFailed},
      {"reply without CAP:", "", kGetFailed, kPutFailed},
      {"stall longer than the time-out", "delay=30000", kGetFailed, kGetFailed},
  };
  openSession(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fx.faults().clear().ok());
    auto fault = [&] {
      if (row.rule.empty()) {
        addFault("fault cap.reply 1 body=" + outside::text::hex("HTTP/1.1 proxy error page"));
      } else {
        addFault("fault http 1 " + row.rule);
      }
    };
    if (row.rule.rfind("delay", 0) == 0) {
      platform::Settings s = platform::settings();
      s.receiveTimeoutMs = 300;
      platform::testing::setSettings(s);
    }
    fault();
    CCAPItemList* items = nullptr;
    EXPECT_EQ(RVN_CAP_GetSection(&items, 0), row.getHr);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->GetCount(), 0u);
    if (row.rule.rfind("delay", 0) == 0) break;  // the server is still sleeping on that request

    ASSERT_TRUE(fx.faults().clear().ok());
    fault();
    CCAPItemList put;
    CCAPItem* add = addItem(put, CCAPItem::kAdded, "{H-1}", nullptr, 1, {{"Given-Name", "H"}});
    EXPECT_EQ(RVN_CAP_PutSectionEx(&put), row.putHr);
    ASSERT_EQ(put.GetCount(), 1u);
    EXPECT_STREQ(add->GetId(0), "{H-1}");
    EXPECT_STREQ(add->GetId(1), "");
    EXPECT_EQ(propertyValue(*add, "Given-Name"), "H");
  }
}

// A reply without Content-Length (chunked) is taken whole as one with it. Both are larger than the steps in
// which the pages already read go back to the system: every item, the last ones included, keeps its values
// whole. The look-up by name finds each property whatever the case asked for.
TEST_F(CapGate, LargeAndChunkedRepliesGiveTheSameItems) {
  constexpr int kItems = 40;
  auto note = [](int i) { return std::string(70000 + i * 101, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(fx.seed("Ann", outside::nimbo::kContacts, {{"Given-Name", "G" + std::to_string(i)}, {"NOTE", note(i)}})
                    .ok());
  }
  openSession(1);
  auto fetch = [&](bool chunked) {
    std::vector<std::pair<std::string, std::string>> out;
    if (chunked) addFault("fault http 1 chunked");
    CCAPItemList* items = nullptr;
    EXPECT_EQ(RVN_CAP_GetSection(&items, 0), kOk) << errorText();
    if (items == nullptr) return out;
    for (const auto& item : *items) out.emplace_back(propertyValue(*item, "given-name"), propertyValue(*item, "note"));
    return out;
  };
  const auto plain = fetch(false);
  ASSERT_EQ(plain.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(plain[i].first, "G" + std::to_string(i));
    EXPECT_TRUE(plain[i].second == note(i)) << "item " << i;
  }
  EXPECT_GT(requests().back().reply.size(), size_t{2} << 20);
  EXPECT_TRUE(fetch(true) == plain);
  EXPECT_NE(requests().back().note.find("chunked"), std::string::npos);
}

// ---- Replies of any length ----------------------------------------------------------------------------------

// The heap the calling thread allocated since Start, net of what it freed (other threads, such as a test
// server's, are not counted), and the most of it at any moment; measured through the sanitizer's hooks.
class HeapPeak {
 public:
#if defined(__SANITIZE_ADDRESS__)
  static bool Available() { return true; }
  static void Start() {
    owner_ = std::this_thread::get_id();
    now_ = 0;
    peak_ = 0;
    __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
  }
  static int64_t Now() { return now_; }
  static int64_t Stop() {
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    return peak_;
  }

 private:
  static void OnMalloc(const volatile void*, size_t size) {
    if (std::this_thread::get_id() != owner_) return;
    now_ += static_cast<int64_t>(size);
    peak_ = std::max<int64_t>(peak_, now_);
  }
  static void OnFree(const volatile void* p) {
    if (std::this_thread::get_id() != owner_) return;
    now_ -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
  }
  static inline std::thread::id owner_;
  static inline int64_t now_ = 0;
  static inline int64_t peak_ = 0;
#else
  static bool Available() { return false; }
  static void Start() {}
  static int64_t Now() { return 0; }
  static int64_t Stop() { return 0; }
#endif
};

// CapGate against a scripted server: the sign-in is answered, then each test scripts its fetch reply.
class CapGateScripted : public CapGate {
 protected:
  void SetUp() override {
    CapGate::SetUp();
    writeSettings("Server URL=127.0.0.1\nPort=" + std::to_string(scripted.port()) +
                  "\nURI=/cap\nUse Secure Connection=0\nSave CAP Messages=0\n");
    scripted.script({::testing::http::response(200, "OK", {}, "CAP:" + instanceStatus(0))});
    openSession(1);
  }
  void TearDown() override {
    platform::http::testing::limitSpoolSpace(0);
    CapGate::TearDown();
  }
  // Nothing of a reply stays on the disk once the exchange is over.
  void ExpectNoSpoolLeft() {
    auto names = platform::fs::listFolder(platform::fs::tempFolder());
    ASSERT_TRUE(names.ok());
    EXPECT_TRUE(names->empty()) << names->front();
  }
  ::testing::http::ScriptedServer scripted;
};

// A reply far past what could be held in memory is taken whole: its items are all there, and the heap in use
// never rose more than a small fraction of the reply above what the items themselves hold once taken.
TEST_F(CapGateScripted, AReplyOfAHundredMegabytesIsTakenWithBoundedMemory) {
  // Half the bytes are contacts taken (a 24 KB note each), half are Modifies inside the window (skipped).
  const std::string note(24 << 10, 'n');
  std::string body = "CAP:" + instanceStatus(0) + deltasStatus(0, 3);
  body.reserve((size_t{100} << 20) + (size_t{64} << 10));
  int taken = 0;
  for (int i = 0; body.size() < (size_t{100} << 20); ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      appendRecord(body, 1, 0, "S3-" + n, {"\"Given-Name\":\"G", n, "\";\"NOTE\":\"", note, "\";"});
      ++taken;
    } else {
      appendRecord(body, 4, 5, "S3-" + n, {"\"NOTE\":\"", note, "\";"});
    }
  }
  const size_t replyBytes = body.size();
  scripted.script({::testing::http::response(200, "OK", {}, body)});
  body = std::string();

  CCAPItemList* items = nullptr;
  HeapPeak::Start();
  const HResult hr = RVN_CAP_GetSection(&items, 0);
  const int64_t held = HeapPeak::Now();
  const int64_t peak = HeapPeak::Stop();
  ASSERT_EQ(hr, kOk) << errorText();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->GetCount(), static_cast<size_t>(taken));
  EXPECT_EQ(propertyValue(*items->GetLast(), "Given-Name"), "G" + std::to_string(2 * (taken - 1)));
  EXPECT_TRUE(propertyValue(*items->GetLast(), "NOTE") == note);
  ExpectNoSpoolLeft();
  if (!HeapPeak::Available()) GTEST_SKIP() << "the heap is measured in sanitizer builds only";
  const auto reply = static_cast<int64_t>(replyBytes);
  EXPECT_GT(held, reply / 4) << "the items taken are held";
  EXPECT_LT(peak - held, reply / 16) << "peak " << peak << " held " << held << " of a reply of " << reply << " bytes";
}

// A section read one record at a time never holds its decoded form whole: while a fetch of thousands of records
// is taken and every record read with its values, the heap in use stays below a small fraction of the reply
// (held whole, the values alone would take more than the reply).
TEST_F(CapGateScripted, AFetchReadOneRecordAtATimeHoldsOneRecord) {
  const std::string note(6000, 'n');
  std::string body = "CAP:" + instanceStatus(0) + deltasStatus(0, 3);
  constexpr int kRecords = 3000;
  body.reserve(body.size() + kRecords * (note.size() + 64));
  for (int i = 0; i < kRecords; ++i) {
    const std::string n = std::to_string(i);
    appendRecord(body, 1, 0, "S3-" + n, {"\"Given-Name\":\"G", n, "\";\"NOTE\":\"", note, "\";"});
  }
  const auto replyBytes = static_cast<int64_t>(body.size());
  scripted.script({::testing::http::response(200, "OK", {}, body)});
  body = std::string();

  int32_t count = 0;
  int read = 0;
  HeapPeak::Start();
  const HResult hr = RVN_CAP_FetchSection(0, &count);
  for (int32_t i = 0; hr == kOk && i < count; ++i) {
    CCAPItem* item = nullptr;
    if (RVN_CAP_ReadFetchedItem(i, 1, &item) != kOk || item == nullptr) break;
    if (propertyValue(*item, "Given-Name") != "G" + std::to_string(i) || propertyValue(*item, "NOTE") != note) break;
    ++read;
  }
  const int64_t peak = HeapPeak::Stop();
  ASSERT_EQ(hr, kOk) << errorText();
  EXPECT_EQ(count, kRecords);
  EXPECT_EQ(read, kRecords) << "every record read whole, in order";
  if (!HeapPeak::Available()) GTEST_SKIP() << "the heap is measured in sanitizer builds only";
  EXPECT_LT(peak, replyBytes / 16) << "peak " << peak << " of a reply of " << replyBytes << " bytes";
}

// A reply cut inside an item, one longer than the disk's free space and one holding an item past the bound
// each fail the fetch with a text that says which and how large; no file of theirs stays behind, the service's
// store is untouched and the session goes on with the next fetch.
TEST_F(CapGateScripted, RepliesThatCannotBeTakenFailNamingTheSectionAndTheSize) {
  const std::string head = "CAP:" + instanceStatus(0) + deltasStatus(0, 3);
  const std::string one = record(1, 0, "S3-1", "\"NOTE\":\"" + std::string(3000, 'a') + "\";");
  // A reply is spooled to the disk once it is longer than what stays in memory (64 KiB): this one is.
  const std::string spooled = record(1, 0, "S3-1", "\"NOTE\":\"" + std::string(70000, 'a') + "\";");
  // One message of exactly one byte more than the bound: operation, length and payload.
  std::string large = record(1, 0, "S3-2", "\"NOTE\":\"");
  large += std::string(kMaxMessageBytes + 1 - large.size() - 2, 'b') + "\";";
  large.replace(1, 4, be32(kMaxMessageBytes + 1 - 5));
  ASSERT_EQ(large.size(), kMaxMessageBytes + size_t{1});
  const struct {
    const char* what;
    std::string reply;
    uint64_t space;  // 0: the disk's own
    std::vector<std::string> texts;
  } rows[] = {
      {"cut inside an item",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size() + one.size()) + "\r\n\r\n" + head +
           one.substr(0, 1000),
       0,
       {"cut short"}},
      {"larger than the free disk",
       ::testing::http::response(200, "OK", {}, head + spooled),
       2000,
       {"the contacts section", "does not fit the disk", std::to_string(head.size() + spooled.size()) + " bytes",
        "2000 bytes free"}},
      {"an item past the bound",
       ::testing::http::response(200, "OK", {}, head + one + large),
       0,
       {"the contacts section", std::to_string(kMaxMessageBytes + size_t{1}) + " bytes",
        "more than the " + std::to_string(kMaxMessageBytes)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    platform::http::testing::limitSpoolSpace(row.space);
    // Only the cut reply ends its connection (that is the cut); the others keep it for the next fetch.
    const bool cut = row.texts.front() == "cut short";
    scripted.script({row.reply, cut ? ::testing::http::Reply::Then::Close : ::testing::http::Reply::Then::KeepOpen});
    CCAPItemList* items = nullptr;
    EXPECT_EQ(RVN_CAP_GetSection(&items, 0), kGetFailed);
    const std::string text = errorText();
    for (const std::string& part : row.texts) EXPECT_NE(text.find(part), std::string::npos) << text;
    ExpectNoSpoolLeft();
    platform::http::testing::limitSpoolSpace(0);
    scripted.script({::testing::http::response(200, "OK", {}, head + one)});
    ASSERT_EQ(RVN_CAP_GetSection(&items, 0), kOk) << errorText();
    EXPECT_EQ(items->GetCount(), 1u);
  }
}

// A body cut exactly between two messages would decode as a shorter, valid reply: only its declared length
// shows that records are missing.
TEST_F(CapGate, ReplyCutBetweenTwoMessagesStillFails) {
  openSession(1);
  const std::string whole = instanceStatus(0) + deltasStatus(0, 3) + record(1, 0, "S3-1", "\"NOTE\":\"x\";");
  const size_t cut = 4 + instanceStatus(0).size() + deltasStatus(0, 3).size();
  rawReply(whole);
  addFault("fault http 1 truncate=" + std::to_string(cut));
  CCAPItemList* items = nullptr;
  EXPECT_EQ(RVN_CAP_GetSection(&items, 0), kGetFailed);
  ASSERT_TRUE(fx.faults().clear().ok());
  rawReply(whole);
  EXPECT_EQ(RVN_CAP_GetSection(&items, 0), kOk);
  EXPECT_EQ(items->GetCount(), 1u);
}

}  // namespace
}  // namespace cap::gate
