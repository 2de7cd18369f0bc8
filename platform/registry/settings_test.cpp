/*
 * Checks how settings() behaves: the defaults it gives when the key is absent, that it reads each
 * value once and keeps the default for a value of the wrong type or size, that it passes the code
 * page and language to the text layer with a fallback for a code page the text layer refuses, and
 * that the testing setter and resetProcessState() replace or forget what was read. Each test calls
 * settings() and then compares fields against the registry values it wrote or against the Settings
 * defaults.
 */
#include "platform/registry/settings.h"

#include <gtest/gtest.h>

#include "platform/base/reset.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace platform {
namespace {

TEST(Settings, DefaultsWithoutTheKey) {
  const Settings& s = settings();
  EXPECT_EQ(s.codePage, 1252u);
  EXPECT_EQ(s.userLanguage, 0x0409u);
  EXPECT_EQ(s.proxyServer, "");
  EXPECT_EQ(s.proxyBypass, "");
  EXPECT_EQ(s.connectTimeoutMs, 30000u);
  EXPECT_EQ(s.receiveTimeoutMs, 60000u);
  EXPECT_EQ(s.exchangeTimeoutMs, 300000u);
  EXPECT_EQ(s.caFile, "");
  EXPECT_EQ(s.sendMessageTimeoutMs, 10000u);
  // settings() opens the key read-only, so after the read the key must still be reported as
  // kNotFound.
  EXPECT_EQ(reg::Key::open(reg::Root::CurrentUser, kSettingsKey).code(), errc::kNotFound)
      << "reading the settings must not create their key";
}

TEST(Settings, ReadOnceFromTheRegistry) {
  auto k = reg::Key::create(reg::Root::CurrentUser, "Software\\Nimbo Platform");
  ASSERT_TRUE(k.ok());
  ASSERT_TRUE(k->setDword("CodePage", 932).ok());
  ASSERT_TRUE(k->setDword("UserLanguage", 0x0411).ok());
  ASSERT_TRUE(k->setString("ProxyServer", "127.0.0.1:40000").ok());
  ASSERT_TRUE(k->setString("ProxyBypass", "localhost;*.local").ok());
  ASSERT_TRUE(k->setDword("ConnectTimeoutMs", 1500).ok());
  ASSERT_TRUE(k->setString("ReceiveTimeoutMs", "2500").ok());  // wrong type: the default stays
  ASSERT_TRUE(k->setDword("ExchangeTimeoutMs", 90000).ok());
  ASSERT_TRUE(k->setString("CaFile", "/etc/test-ca.pem").ok());
  // A DWORD of 2 bytes is the wrong size, so SendMessageTimeoutMs keeps its default of 10000, as
  // ReceiveTimeoutMs keeps 60000 for its string value.
  ASSERT_TRUE(k->setValue("SendMessageTimeoutMs", reg::Type::Dword, std::vector<uint8_t>{1, 2}).ok());

  const Settings& s = settings();
  EXPECT_EQ(s.codePage, 932u);
  EXPECT_EQ(s.userLanguage, 0x0411u);
  EXPECT_EQ(s.proxyServer, "127.0.0.1:40000");
  EXPECT_EQ(s.proxyBypass, "localhost;*.local");
  EXPECT_EQ(s.connectTimeoutMs, 1500u);
  EXPECT_EQ(s.receiveTimeoutMs, 60000u);
  EXPECT_EQ(s.exchangeTimeoutMs, 90000u);
  EXPECT_EQ(s.caFile, "/etc/test-ca.pem");
  EXPECT_EQ(s.sendMessageTimeoutMs, 10000u);
  EXPECT_EQ(text::codePage(), 932u) << "the code page reaches the text layer";
  EXPECT_EQ(text::userLanguage(), 0x0411u);

  // The change to 9 is not seen until resetSettings() makes the next settings() read the registry
  // again; the reference s from the first read still shows 1500 because each older Settings object
  // is kept.
  ASSERT_TRUE(k->setDword("ConnectTimeoutMs", 9).ok());
  EXPECT_EQ(settings().connectTimeoutMs, 1500u) << "read once per process";
  testing::resetSettings();
  EXPECT_EQ(settings().connectTimeoutMs, 9u);
  EXPECT_EQ(s.connectTimeoutMs, 1500u) << "an older reference stays valid";
}

TEST(Settings, UnsupportedCodePageFallsBackTo1252) {
  // 437 is refused by text::configure, so applyToText puts back the default 1252 both in the
  // settings and in the text layer.
  ASSERT_TRUE(reg::Key::create(reg::Root::CurrentUser, kSettingsKey)->setDword("CodePage", 437).ok());
  EXPECT_EQ(settings().codePage, 1252u);
  EXPECT_EQ(text::codePage(), 1252u);
}

TEST(Settings, TestSettersAndResetBetweenTests) {
  Settings s = settings();
  s.proxyServer = "127.0.0.1:8080";
  s.codePage = 932;
  testing::setSettings(s);
  EXPECT_EQ(settings().proxyServer, "127.0.0.1:8080");
  EXPECT_EQ(text::codePage(), 932u);
  // resetProcessState() runs resetSettings(), so the next settings() reads the registry again:
  // with no key the proxy is empty and the code page returns to 1252.
  platform::testing::resetProcessState();
  EXPECT_EQ(settings().proxyServer, "");
  EXPECT_EQ(text::codePage(), 1252u);
}

}  // namespace
}  // namespace platform
