/*
 * Tests the profile calls end to end on real files in the current folder: rows of file bytes,
 * names and expected results are written with plain streams, then read back through getString,
 * getInt and writeString and compared byte for byte. Several tests reuse the same file names, so
 * each row removes or rewrites its file first. Code page rows switch the text layer's code page
 * before the call, because the cut and the section-name rules depend on lead bytes. The last tests
 * cover the kept file texts, the file mode, symbolic links, win.ini and two processes writing at
 * once.
 */
#include "platform/registry/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/text.h"
#include "testing/matchers.h"

namespace {

namespace profile = platform::profile;
namespace errc = platform::errc;
using namespace std::string_literals;

// Writes the bytes exactly as given, NULs and CRs included, truncating any earlier file, so a
// row's setup never goes through the code under test.
void writeRaw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Returns the whole file byte for byte; a missing file gives an empty string.
std::string readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True for anything at path, a folder included, not only a regular file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct GetRow {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  std::string section;
  std::string key;
  // The span size handed to getString; the value is cut to size - 1 bytes.
  size_t size;
  std::string bytes;  // expected contents of the buffer before the NUL
  // 1252 has no lead bytes, so cuts fall on any byte unless a row sets 932.
  uint32_t codePage = 1252;
};

TEST(Profile, GetStringFollowsTheLookupAndCutRules) {
  const std::vector<GetRow> rows = {
      {"plain CR LF file", "[Options]\r\nPort=8080\r\n"s, "Options", "Port", 128, "8080"},
      {"names ignore case", "[CVWIN]\nport=1\n"s, "cvwin", "PORT", 128, "1"},
      {"caller's names are trimmed", "[A]\nx=1\n"s, " A\t", "\tx ", 128, "1"},
      {"first matching key wins", "[A]\nx=1\nX=2\n"s, "A", "x", 128, "1"},
      {"only the first matching section counts", "[A]\nx=1\n[a]\ny=2\n"s, "A", "y", 128, "dflt"},
      {"blanks and tabs trimmed", "  [ A ]  \n \t x \t= \t v a l \t\r\n"s, "A", "x", 128, "v a l"},
      {"double quotes removed, inner blanks kept", "[A]\nx=\" q \"\n"s, "A", "x", 128, " q "},
      {"single quotes removed", "[A]\nx='q'\n"s, "A", "x", 128, "q"},
      {"unmatched quotes kept", "[A]\nx=\"q'\n"s, "A", "x", 128, "\"q'"},
      {"one pair only", "[A]\nx=\"\"q\"\"\n"s, "A", "x", 128, "\"q\""},
      {"empty value is not missing", "[A]\nx=\n"s, "A", "x", 128, ""},
      {"value holding '='", "[A]\nx=a=b\n"s, "A", "x", 128, "a=b"},
      {"comment line is no key", "[A]\n;x=1\nx=2\n"s, "A", "x", 128, "2"},
      {"key before any section ignored", "x=1\n[A]\n"s, "A", "x", 128, "dflt"},
      {"header without ']'", "[A\nx=1\n"s, "A", "x", 128, "1"},
      {"last line without line end", "[A]\nx=1"s, "A", "x", 128, "1"},
      {"NUL inside a value is a byte", "[A]\nx=a\0b\n"s, "A", "x", 128, "a\0b"s},
      {"cut to size - 1", "[A]\nx=abcdef\n"s, "A", "x", 4, "abc"},
      {"size 1 gives an empty text", "[A]\nx=abcdef\n"s, "A", "x", 1, ""},
      {"fallback is cut too", "[A]\n"s, "A", "x", 3, "df"},
      {"missing key", "[A]\ny=1\n"s, "A", "x", 128, "dflt"},
      {"missing section", "[B]\nx=1\n"s, "A", "x", 128, "dflt"},
      {"missing file", std::nullopt, "A", "x", 128, "dflt"},
      {"empty file", ""s, "A", "x", 128, "dflt"},
      {"932: lead byte at the cut goes", "[A]\nx=ab\x82\xa0\n"s, "A", "x", 4, "ab", 932},
      {"932: whole character fits", "[A]\nx=a\x82\xa0\n"s, "A", "x", 4, "a\x82\xa0", 932},
      {"1252: no lead bytes", "[A]\nx=ab\x82\xa0\n"s, "A", "x", 4, "ab\x82", 1252},
      {"932: trail byte ']' in a section name", "[\x81]x]\nk=1\n"s, "\x81]x", "k", 128, "1", 932},
  };
  for (const GetRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Set on every row, since an earlier 932 row would otherwise change how later rows cut.
    ASSERT_TRUE(platform::text::testing::setCodePage(row.codePage));
    const std::string file = "t.ini";
    ::unlink(file.c_str());
    if (row.file) writeRaw(file, *row.file);
    // Four guard bytes of 'Z' lie past the span, so any write beyond row.size shows at
    // buffer[row.size].
    std::vector<char> buffer(row.size + 4, 'Z');
    size_t count = profile::getString(file, row.section, row.key, "dflt", std::span<char>(buffer.data(), row.size));
    EXPECT_EQ(count, row.bytes.size());
    EXPECT_EQ(std::string(buffer.data(), count), row.bytes);
    EXPECT_EQ(buffer[count], '\0');
    EXPECT_EQ(buffer[row.size], 'Z') << "wrote past the buffer";
    // Only uncut rows can be compared with the whole-string form; a size of 4 would already have
    // cut their values.
    if (row.size == 128) {
      EXPECT_EQ(profile::getString(file, row.section, row.key, "dflt"), row.bytes);
    }
  }
}

TEST(Profile, GetStringIntoAnEmptyBufferWritesNothing) {
  writeRaw("t.ini", "[A]\nx=1\n");
  char buffer[2] = {'Z', 'Z'};
  EXPECT_EQ(profile::getString("t.ini", "A", "x", "dflt", std::span<char>(buffer, 0)), 0u);
  // The first byte stays 'Z': not even a NUL is written into a zero-size span.
  EXPECT_EQ(buffer[0], 'Z');
}

TEST(Profile, GetIntReadsLeadingDigitsAndSaturates) {
  struct Row {
    const char* name;
    std::optional<std::string> value;  // nullopt: key absent
    int32_t expected;
  };
  // The fallback 77 differs from 0, so "empty gives the fallback" is told apart from "no digit
  // counts as 0".
  const std::vector<Row> rows = {
      {"digits then letters", "12abc", 12},
      {"no digit counts as 0", "abc", 0},
      {"sign alone counts as 0", "-", 0},
      {"empty gives the fallback", "", 77},
      {"absent gives the fallback", std::nullopt, 77},
      {"blank and minus", " -5", -5},
      {"plus", "+7", 7},
      {"quoted blanks and number", "\" 42\"", 42},
      {"largest", "2147483647", INT32_MAX},
      {"smallest", "-2147483648", INT32_MIN},
      {"overflow saturates up", "2147483648", INT32_MAX},
      {"overflow saturates down", "-99999999999999999999999", INT32_MIN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row without a value writes only the header, so the key is absent rather than empty.
    writeRaw("n.ini", row.value ? "[N]\nv=" + *row.value + "\n" : "[N]\n");
    EXPECT_EQ(profile::getInt("n.ini", "N", "v", 77), row.expected);
  }
  // A file that does not exist reads as a missing key, giving the fallback.
  EXPECT_EQ(profile::getInt("missing.ini", "N", "v", -3), -3);
}

TEST(Profile, WriteKeepsEveryOtherByte) {
  struct Row {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    std::string section, key, value;
    std::string after;
  };
  // "replace keeps comments" replaces the whole line: "; x" after the value belongs to the value,
  // so it goes too. "unclosed header ending in CR": the CR counts as the line end, endLine adds
  // only LF, and the file has no LF, so new lines take CR LF: "[S\r" + "\n" + "k=v" + "\r\n".
  const std::vector<Row> rows = {
      {"new file uses CR LF", std::nullopt, "S", "k", "v", "[S]\r\nk=v\r\n"},
      {"replace keeps comments", "; top\n[S]\n; c\nk = old ; x\nz=1\n"s, "S", "k", "v", "; top\n[S]\n; c\nk=v\nz=1\n"},
      {"replace keeps the line end", "[S]\r\nk=old\r\n"s, "S", "k", "new", "[S]\r\nk=new\r\n"},
      {"added after the section's last key", "[S]\r\na=1\r\n\r\n[T]\r\nb=2\r\n"s, "S", "k", "v",
       "[S]\r\na=1\r\nk=v\r\n\r\n[T]\r\nb=2\r\n"},
      {"added under an empty section", "[S]\n[T]\nb=2\n"s, "S", "k", "v", "[S]\nk=v\n[T]\nb=2\n"},
      {"new section takes LF", "[T]\nb=2\n"s, "S", "k", "v", "[T]\nb=2\n\n[S]\nk=v\n"},
      {"last line without line end", "[S]\na=1"s, "S", "k", "v", "[S]\na=1\nk=v\n"},
      {"empty file", ""s, "S", "k", "v", "[S]\r\nk=v\r\n"},
      {"second matching section untouched", "[S]\na=1\n[s]\nk=old\n"s, "S", "k", "v", "[S]\na=1\nk=v\n[s]\nk=old\n"},
      {"names matched ignoring case", "[s]\nK=old\n"s, "S", "k", "v", "[s]\nk=v\n"},
      {"empty value", "[S]\nk=old\n"s, "S", "k", "", "[S]\nk=\n"},
      {"unclosed header ending in CR", "[S\r"s, "S", "k", "v", "[S\r\nk=v\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = "w.ini";
    ::unlink(file.c_str());
    if (row.before) writeRaw(file, *row.before);
    ASSERT_TRUE(profile::writeString(file, row.section, row.key, row.value));
    EXPECT_EQ(readRaw(file), row.after);
    // Every written value must read back unchanged through the same names.
    EXPECT_EQ(profile::getString(file, row.section, row.key, "dflt"), row.value);
  }
}

TEST(Profile, WriteRefusesTextThatCannotBeReadBack) {
  struct Row {
    const char* name;
    std::string section, key, value;
  };
  const std::vector<Row> rows = {
      {"CR LF in the value", "S", "k", "a\r\nb"},
      {"LF in the value", "S", "k", "a\nb"},
      {"CR in the value", "S", "k", "a\rb"},
      {"NUL in the value", "S", "k", "a\0b"s},
      {"'=' in the key", "S", "a=b", "v"},
      {"line break in the key", "S", "a\nb", "v"},
      {"empty key", "S", " ", "v"},
      {"key that reads as a section", "S", "[x", "v"},
      {"key that reads as a comment", "S", ";x", "v"},
      {"']' in the section", "a]b", "k", "v"},
      {"line break in the section", "a\nb", "k", "v"},
  };
  // One file serves every row; each refusal must leave these bytes as they were.
  const std::string before = "[S]\nk=keep\n";
  writeRaw("r.ini", before);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::Result<void> r = profile::writeString("r.ini", row.section, row.key, row.value);
    EXPECT_EQ(r.code(), errc::kBadParameter);
    EXPECT_EQ(readRaw("r.ini"), before);
  }
  // In code page 932 a section name ending in a lead byte would swallow its ']' when read back.
  ASSERT_TRUE(platform::text::testing::setCodePage(932));
  // "\x81" alone is a lead byte in 932, so "[\x81]" would read back as a header without its ']'.
  EXPECT_EQ(profile::writeString("r.ini", "\x81", "k", "v").code(), errc::kBadParameter);
  EXPECT_EQ(readRaw("r.ini"), before);
}

TEST(Profile, WriteFailuresNameTheFileAndLeaveNoTrace) {
  writeRaw("plain", "not a folder");
  struct Row {
    const char* name;
    std::string file;
    uint32_t code;
    bool needsNonRoot;
  };
  // Mode 0555: the folder can be listed but no file can be created in it.
  ASSERT_EQ(::mkdir("locked", 0555), 0);
  const std::vector<Row> rows = {
      {"missing folder", "nowhere/x.ini", errc::kPathNotFound, false},
      {"path under a regular file", "plain/x.ini", errc::kPathNotFound, false},
      {"read-only folder", "locked/x.ini", errc::kAccessDenied, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Root ignores the folder's permissions, so this row would not fail there.
    if (row.needsNonRoot && ::geteuid() == 0) continue;  // permissions do not bind root
    platform::Result<void> r = profile::writeString(row.file, "S", "k", "v");
    EXPECT_EQ(r.code(), row.code);
    if (!r) {
      // The error text must name the file as the caller gave it.
      EXPECT_THAT(r, ::testing::FailsWith(row.code, row.file));
    }
    // A failed write must leave no file behind at the path.
    EXPECT_FALSE(exists(row.file));
  }
  EXPECT_EQ(readRaw("plain"), "not a folder");
  ::chmod("locked", 0755);
}

TEST(Profile, OversizedOrNonRegularFilesAreNotProfiles) {
  std::string huge = "[S]\nk=1\n";
  // One byte over kMaxFileBytes, so the read passes the limit and the file counts as not a
  // profile.
  huge.resize(profile::kMaxFileBytes + 1, 'x');
  writeRaw("huge.ini", huge);
  EXPECT_EQ(profile::getString("huge.ini", "S", "k", "dflt"), "dflt");
  EXPECT_EQ(profile::writeString("huge.ini", "S", "k", "2").code(), errc::kBadFormat);
  // The refused write must not rewrite or shorten the oversized file.
  EXPECT_EQ(readRaw("huge.ini").size(), huge.size());

  ASSERT_EQ(::mkdir("folder.ini", 0755), 0);
  EXPECT_EQ(profile::getInt("folder.ini", "S", "k", 5), 5);
  // A folder at the path reads as missing but fails the write with kAccessDenied.
  EXPECT_EQ(profile::writeString("folder.ini", "S", "k", "2").code(), errc::kAccessDenied);

  ASSERT_EQ(::mkfifo("fifo.ini", 0644), 0);  // must not block waiting for a writer
  // Without O_NONBLOCK on the read's open, this call would wait forever for a writer of the FIFO.
  EXPECT_EQ(profile::getString("fifo.ini", "S", "k", "dflt"), "dflt");
}

TEST(Profile, FileNamesResolveIgnoringCase) {
  ASSERT_EQ(::mkdir("Conf", 0755), 0);
  writeRaw("Conf/Sync.INI", "[S]\nk=1\n");
  // Backslash and a different case both resolve to the existing "Conf/Sync.INI".
  EXPECT_EQ(profile::getString("conf\\sync.ini", "S", "k", "dflt"), "1");
  ASSERT_TRUE(profile::writeString("CONF/sync.ini", "S", "k", "2"));
  EXPECT_EQ(readRaw("Conf/Sync.INI"), "[S]\nk=2\n");
  // The write must go to the file found ignoring case, not create one in the spelling given.
  EXPECT_FALSE(exists("Conf/sync.ini")) << "a second file was created";
}

// Until the file system's clock has passed the file's last change (what a file read before must have before its
// text is kept).
void waitUntilSettled(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec now{};
  // Spins until the coarse clock is strictly past the file's change time, the same test
  // readProfile makes before keeping a text; without it the first read would not be kept and the
  // rows would prove nothing.
  do {
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
  } while (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

// A file read before is read again once it changed, however it changed: rewritten in place with the same size,
// replaced by a rename, removed.
TEST(Profile, AFileReadBeforeIsReadAgainOnceChanged) {
  struct Row {
    const char* name;
    void (*change)();
    const char* expected;
  };
  // "rewritten in place, same size" keeps the 8-byte size and the inode, so only the changed
  // modification and change times tell the kept text is stale. "written by this process" relies on
  // writeString forgetting every kept text.
  const Row rows[] = {
      {"rewritten in place, same size", [] { writeRaw("kept.ini", "[S]\nk=2\n"); }, "2"},
      {"replaced by a rename",
       [] {
         writeRaw("new.ini", "[S]\nk=3\n");
         ASSERT_EQ(::rename("new.ini", "kept.ini"), 0);
       },
       "3"},
      {"written by this process", [] { ASSERT_TRUE(profile::writeString("kept.ini", "S", "k", "4")); }, "4"},
      {"removed", [] { ASSERT_EQ(::unlink("kept.ini"), 0); }, "dflt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeRaw("kept.ini", "[S]\nk=1\n");
    // Waits before the first read so that read keeps the text with its identity.
    waitUntilSettled("kept.ini");
    ASSERT_EQ(profile::getString("kept.ini", "S", "k", "dflt"), "1");
    // A second read of the unchanged file, served from the kept text.
    ASSERT_EQ(profile::getInt("kept.ini", "S", "k", 0), 1);
    row.change();
    // The read after the change must see the new value or, once removed, the fallback.
    EXPECT_EQ(profile::getString("kept.ini", "S", "k", "dflt"), row.expected);
  }
}

TEST(Profile, WriteKeepsTheFileMode) {
  writeRaw("m.ini", "[S]\n");
  // 0600 differs from the 0644 a new file would get, so a lost mode would show.
  ASSERT_EQ(::chmod("m.ini", 0600), 0);
  ASSERT_TRUE(profile::writeString("m.ini", "S", "k", "v"));
  struct stat st {};
  ASSERT_EQ(::stat("m.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Profile, WriteThroughASymbolicLinkKeepsTheLink) {
  writeRaw("real.ini", "[S]\n");
  ASSERT_EQ(::symlink("real.ini", "link.ini"), 0);
  // The write follows the link to real.ini and renames the new file over it, not over the link.
  ASSERT_TRUE(profile::writeString("link.ini", "S", "k", "v"));
  struct stat st {};
  // lstat looks at the link itself, which must still be a link.
  ASSERT_EQ(::lstat("link.ini", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readRaw("real.ini"), "[S]\nk=v\n");
}

TEST(Profile, WinIniLivesInTheHomeAndCanBeWrittenAtOnce) {
  const std::string path = profile::winIni();
  EXPECT_EQ(path, platform::Home::current().path() + "/windows/win.ini");
  // Written straight away, since winIni created the windows folder.
  ASSERT_TRUE(profile::writeString(path, "intl", "iCountry", "1"));
  // Section and key are given in another case than written, and still match.
  EXPECT_EQ(profile::getInt(profile::winIni(), "Intl", "ICOUNTRY", 0), 1);
}

TEST(Profile, TwoProcessesWritingAtOnceLoseNoKey) {
  // Each process writes 200 distinct keys, one writeString each, so every write races the other
  // process's.
  constexpr int kKeys = 200;
  const std::string file = "shared.ini";
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "p" + std::to_string(p) + "k" + std::to_string(k);
        // The value k * 3 + p differs for every key of both processes, so a key holding another
        // key's value counts as missing.
        if (!profile::writeString(file, "Keys", key, std::to_string(k * 3 + p))) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's write failed";
  }
  int missing = 0;
  for (int p = 0; p < 2; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "p" + std::to_string(p) + "k" + std::to_string(k);
      // -1 is no value any key was given, so a lost key is counted.
      if (profile::getInt(file, "Keys", key, -1) != k * 3 + p) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
  // One section, no temporary file left behind.
  const std::string text = readRaw(file);
  // find and rfind agree only when "[Keys]" appears at most once, so a section added twice by
  // racing writers fails here.
  EXPECT_EQ(text.find("[Keys]"), text.rfind("[Keys]"));
  auto names = platform::fs::listFolder(".");
  ASSERT_TRUE(names);
  // Temporary files are named from the path plus "." and a suffix; none may remain after the
  // writes.
  for (const std::string& name : *names) EXPECT_EQ(name.rfind("shared.ini.", 0), std::string::npos) << name;
}

}  // namespace
