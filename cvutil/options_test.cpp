// File: cvutil/options_test.cpp
#include "cvutil/options.h"

#include <climits>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/module/module.h"
#include "testing/home.h"

namespace cvutil {
namespace {

// Redirects the program folder to bin, so the session log and the options file both live there.
class OptionsFile : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override { platform::testing::redirectProgramFolder(bin()); }
  std::string optionsPath() const { return bin() + "/cvoptcfg.cfg"; }
  static std::string read(const std::string& path) {
    auto text = platform::fs::readFile(path, 4 << 20);
    return text ? *text : std::string();
  }
};

// The options file is placed in the same folder as the session log.
TEST_F(OptionsFile, LivesBesideTheLog) {
  EXPECT_EQ(GetOptionsFilePath(), optionsPath());
}

// The file starts with a comment line, an empty HeapLogging and a set Kept. The expected text
// shows what write-back does: it fills the empty value in place and keeps the comment and order.
// It also adds an absent key to its section and creates an absent section holding a negative
// default.
TEST_F(OptionsFile, AbsentAndEmptyValuesAreWrittenBackWithTheirDefaults) {
  ASSERT_TRUE(platform::fs::writeFile(optionsPath(), "; mine\r\n[cvwin]\r\nHeapLogging=\r\nKept=17\r\n"));
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    int32_t fallback;
    int32_t value;
  } rows[] = {
      {"empty value", "cvwin", "HeapLogging", 0, 0},
      {"present value", "cvwin", "Kept", 3, 17},
      {"absent key in a present section", "cvwin", "TranslatorLogVerbosity", 2, 2},
      {"absent section", "Sync", "Retries", -4, -4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ReadOptionInt(r.section, r.key, r.fallback), r.value);
  }
  const std::string text = read(optionsPath());
  EXPECT_EQ(text.find("; mine\r\n[cvwin]\r\nHeapLogging=0\r\nKept=17\r\n"), 0u) << text;
  EXPECT_NE(text.find("TranslatorLogVerbosity=2\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Sync]\r\nRetries=-4\r\n"), std::string::npos) << text;
  // A different default, 9, proves the value now comes from the file.
  EXPECT_EQ(ReadOptionInt("cvwin", "TranslatorLogVerbosity", 9), 2) << "read back, not defaulted again";
}

// The first trace binds the log and reads its limits from the options file, which makes both
// values fail to parse. The expected lines give the defaults the log uses, 500000 and 0. The file
// must stay byte for byte as written.
TEST_F(OptionsFile, BadValueGivesTheDefaultAndALogLineAndKeepsTheText) {
  const std::string original = "[General]\r\nErrLogMaxSize=lots\r\nErrLogBackups=3x\r\n";
  ASSERT_TRUE(platform::fs::writeFile(optionsPath(), original));
  LogTrace0("first record");  // binds and reads the limits
  EXPECT_EQ(read(optionsPath()), original);
  const std::string log = read(bin() + "/FeTrace.log");
  EXPECT_NE(log.find("options file '" + optionsPath() +
                     "': [General] ErrLogMaxSize = 'lots' is not a number; using 500000"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[General] ErrLogBackups = '3x' is not a number; using 0"), std::string::npos) << log;
  EXPECT_NE(log.find("first record"), std::string::npos);
}

// Zero parses as a number but is refused as a size. Two records must therefore not produce a
// backup file.
TEST_F(OptionsFile, ZeroMaximumSizeIsNotTaken) {
  ASSERT_TRUE(platform::fs::writeFile(optionsPath(), "[General]\r\nErrLogMaxSize=0\r\n"));
  LogTrace0("one");
  LogTrace0("two");
  EXPECT_FALSE(platform::fs::attributes(bin() + "/FeTrace.bk0").exists) << "a record must not rotate every time";
  EXPECT_NE(read(bin() + "/FeTrace.log").find("ErrLogMaxSize = 0 is not a size; using 500000"), std::string::npos);
}

// Each row resets the session-log and options state and recreates the files, so the path is
// located again. Both reads must fall back to their defaults.
TEST_F(OptionsFile, DamagedFileGivesDefaultsAndALogLine) {
  static const char kGarbage[] = "\x00\xff[Gen\x00eral]\nErrLogMax\x00=\xfe";
  struct Row {
    const char* name;
    bool folder;           // a folder stands at the options path
    std::string contents;  // else the file's contents
  } rows[] = {
      {"larger than a profile file may be", false, std::string((1u << 20) + 10, '\x01')},
      {"a folder in its place", true, ""},
      {"binary garbage", false, std::string(kGarbage, sizeof kGarbage - 1)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::resetSessionLog();
    testing::resetOptions();
    platform::testing::redirectProgramFolder(bin());
    (void)platform::fs::deleteFile(bin() + "/FeTrace.log");
    (void)platform::fs::deleteFile(optionsPath());
    if (r.folder) {
      ASSERT_TRUE(platform::makeFolders(optionsPath()));
    } else {
      ASSERT_TRUE(platform::fs::writeFile(optionsPath(), r.contents));
    }
    EXPECT_EQ(ReadOptionInt("General", "ErrLogMaxSize", 500000), 500000);
    EXPECT_EQ(ReadOptionInt("cvwin", "TranslatorLogVerbosity", 0), 0);
    // The size test picks out the oversized row. For it and the folder, the write-back fails and
    // is logged; the binary garbage file still takes the write.
    if (r.folder || r.contents.size() > 1000) {
      const std::string log = read(bin() + "/FeTrace.log");
      EXPECT_NE(log.find("options file '" + optionsPath() + "': cannot write [cvwin] TranslatorLogVerbosity: "),
                std::string::npos)
          << log;
      if (!r.folder) {
        EXPECT_EQ(read(optionsPath()), r.contents) << "the file is left as it was";
      }
    } else {
      EXPECT_NE(read(optionsPath()).find("TranslatorLogVerbosity=0"), std::string::npos);
    }
    if (r.folder) {
      // The folder is removed so the next row can write a file at that path.
      ASSERT_EQ(::rmdir(optionsPath().c_str()), 0);
    }
  }
}

// Rows cover blanks, signs, both 32-bit limits, trailing text, empty text, a lone sign and a blank
// between digits.
TEST(ParseOptionNumber, WholeTextMustBeANumber) {
  struct Row {
    const char* text;
    bool ok;
    int32_t value;
  } rows[] = {{"42", true, 42},        {" -7 ", true, -7},     {"+0", true, 0},
              {"2147483647", true, 2147483647}, {"2147483648", false, 0}, {"-2147483648", true, INT32_MIN},
              {"12abc", false, 0},     {"", false, 0},         {"-", false, 0}, {"1 2", false, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    int32_t value = 0;
    EXPECT_EQ(ParseOptionNumber(r.text, value), r.ok);
    if (r.ok) {
      EXPECT_EQ(value, r.value);
    }
  }
}

}  // namespace
}  // namespace cvutil
