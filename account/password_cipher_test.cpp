// The password cipher: round trips, the empty text, the stored form, and stored texts that must read as absent.
#include "account/password_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace account {
namespace {

bool isUpperHex(const std::string& s) {
  return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The objects this process has mapped, as /proc lists them.
std::string mappedObjects() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// Crypto++ is a large share of a program's start: the cipher's library, which carries it, is loaded with the
// first text enciphered or deciphered (or a preload), not with the program; Crypto++'s own shared library is
// never mapped, its code being linked into the cipher's. Checked in a process of its own, where nothing has used
// the cipher yet.
TEST(PasswordCipherDeathTest, TheCipherLibraryLoadsOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (mappedObjects().find("libnimbo_cipher.so") != std::string::npos) std::_Exit(1);
        if (decipherText("") != std::string()) std::_Exit(2);  // the empty text needs no cipher
        if (mappedObjects().find("libnimbo_cipher.so") != std::string::npos) std::_Exit(3);
        if (decipherText(encipherText("secret")) != std::string("secret")) std::_Exit(4);
        if (mappedObjects().find("libnimbo_cipher.so") == std::string::npos) std::_Exit(5);
#ifdef NIMBO_CIPHER_CARRIES_CRYPTOPP
        if (mappedObjects().find("libcrypto++") != std::string::npos) std::_Exit(6);
#endif
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Stored texts written by an earlier build of the cipher (Crypto++ then loaded as a shared library of its own):
// what users have stored must read back the same, byte for byte, whatever the way Crypto++ is linked.
struct Golden {
  const char* stored;
  std::string plain;
};
const Golden kGolden[] = {
    {"E1811DCE82D1EEAE91012075F8E1A09F3C8D60C0F362C9DE35EFAA6F006C3914DE6C94E8DDFFB389E299427BFFA09750A7662B7D3C"
     "30701A58140465E9A0B214CF95C408B40DC861839CD8ABCD7D3AC4DDBE8DDA5A8BD96D",
     "Golden passphrase 1"},
    {"4595B459EC5156124E8B80BBDABC0B7AF7FFB041CBFB87DCDC0629BA6A2C6648B7CB6259F565D32DC0BCAC29186436557320726251"
     "BE3B4D0BE293E0CE6502ED79E2C32ACB4EDAC6CCCE3D86101C4174FC67A8C2D997A62BB3D79904B3B83BE05DA89CA281376848C299"
     "B53C3BF0FF30987CA6EAF236FA020A9EAFF9652508012886AC50398CAD39",
     "Gr\xFC\xDF"
     "e aus K\xF6"
     "ln; \"quoted\" \\ and more text to pass one block of sixteen"},
};

TEST(PasswordCipher, TextsStoredByAnEarlierBuildReadBack) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.plain);
    EXPECT_EQ(decipherText(g.stored), g.plain);
    // Each damage of the stored text is refused, never read as another password.
    std::string stored = g.stored;
    for (size_t at : {size_t{0}, size_t{40}, stored.size() / 2, stored.size() - 1}) {
      std::string damaged = stored;
      damaged[at] = damaged[at] == '0' ? '1' : '0';
      EXPECT_EQ(decipherText(damaged), std::nullopt) << "digit " << at;
    }
    EXPECT_EQ(decipherText(stored.substr(0, stored.size() - 2)), std::nullopt);
    EXPECT_EQ(decipherText(stored + "00"), std::nullopt);
  }
}

// The account's stored password deciphered ahead on the preload's thread (as NimboDesk does while its start timer
// runs) reads back as itself in the same process; a password changed since (another stored text) reads as its own
// plain text, never as the one deciphered ahead, and a damaged text deciphered ahead still reads as absent. Each
// in a process of its own: the preload is made once per process.
TEST(PasswordCipherDeathTest, APasswordDecipheredAheadReadsBackAsItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string ahead = kGolden[0].stored;
  std::string damaged = ahead;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == '0' ? '1' : '0';
  EXPECT_EXIT(
      {
        preloadCipher(ahead);
        finishCipherPreload();
        if (decipherText(ahead) != kGolden[0].plain) std::_Exit(1);
        if (decipherText(kGolden[1].stored) != kGolden[1].plain) std::_Exit(2);
        if (decipherText(damaged) != std::nullopt) std::_Exit(3);
        if (decipherText(ahead) != kGolden[0].plain) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        preloadCipher(damaged);
        finishCipherPreload();
        if (decipherText(damaged) != std::nullopt) std::_Exit(1);
        if (decipherText(ahead) != kGolden[0].plain) std::_Exit(2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PasswordCipher, RoundTripsAndStoresUpperCaseHex) {
  for (std::string plain : {std::string("secret"), std::string("p\xE4ss w\xF6rd;\"'"), std::string(300, 'x'),
                            std::string("a\0b", 3)}) {
    SCOPED_TRACE(plain);
    std::string stored = encipherText(plain);
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(isUpperHex(stored)) << stored;
    EXPECT_EQ(stored.size() % 2, 0u);
    EXPECT_EQ(stored.find(plain), std::string::npos);
    EXPECT_EQ(decipherText(stored), plain);
    // Salted: the same text never gives the same stored form twice, and both read back.
    std::string again = encipherText(plain);
    EXPECT_NE(again, stored);
    EXPECT_EQ(decipherText(again), plain);
  }
}

// Reads of the same stored texts, more of them than deciphers are remembered, in two rounds: every read gives
// its own plain text, and a damaged copy of a text read before is still refused.
TEST(PasswordCipher, RepeatedReadsOfManyTextsStayCorrect) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (int i = 0; i < 80; ++i) {
    std::string plain = "secret " + std::to_string(i);
    texts.emplace_back(encipherText(plain), plain);
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& [stored, plain] : texts) {
      SCOPED_TRACE(plain);
      EXPECT_EQ(decipherText(stored), plain);
    }
  }
  std::string damaged = texts.back().first;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decipherText(damaged), std::nullopt);
}

// Threads reading the same stored texts at once (one deciphers, the others wait for it): each gets its own
// plain text, a damaged text reads as absent for every thread, and none waits forever on a text that failed.
TEST(PasswordCipher, ConcurrentReadsOfTheSameTextsAgree) {
  std::vector<std::pair<std::string, std::optional<std::string>>> texts;
  for (int i = 0; i < 3; ++i) {
    std::string plain = "together " + std::to_string(i);
    texts.emplace_back(encipherText(plain), plain);
  }
  std::string damaged = encipherText("never read");
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  texts.emplace_back(damaged, std::nullopt);
  std::vector<std::thread> readers;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    readers.emplace_back([&texts, &wrong, t] {
      for (const auto& [stored, plain] : texts) {
        if (decipherText(stored) != plain) ++wrong[t];
      }
    });
  }
  for (std::thread& r : readers) r.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "reader " << t;
}

TEST(PasswordCipher, EmptyStaysEmpty) {
  EXPECT_EQ(encipherText(""), "");
  EXPECT_EQ(decipherText(""), std::string());
}

TEST(PasswordCipher, DamagedTextsReadAsAbsent) {
  const std::string good = encipherText("secret");
  std::string flipped = good;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  std::string lastByte = good;
  lastByte.back() = lastByte.back() == '0' ? '1' : '0';
  struct Row {
    const char* name;
    std::string stored;
  } rows[] = {
      {"one digit changed in the middle", flipped},
      {"the code's last digit changed", lastByte},
      {"odd length", good.substr(0, good.size() - 1)},
      {"cut to the salt", good.substr(0, 16)},
      {"cut by one byte", good.substr(0, good.size() - 2)},
      {"not hex", "ZZ" + good.substr(2)},
      {"blank inside", good.substr(0, 10) + " " + good.substr(11)},
      {"plain text in place of the cipher", "secret"},
      {"too long", std::string(kMaxEncipheredText + 2, 'A')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decipherText(r.stored), std::nullopt);
  }
  // Lower-case digits are the same bytes.
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(decipherText(lower), "secret");
}

}  // namespace
}  // namespace account
