/*
 * Tests for platform::fs, run in the current folder as the test root. The FsTree fixture builds a
 * small tree with two entries that differ only in case. Table-driven tests then check resolve, the
 * open dispositions, sharing locks, copy, move, delete and whole-file reads and writes against it.
 * Forked children check that locks hold across processes and that temporary names stay distinct
 * between processes. The TempFile tests work in the temporary folder under the test home.
 */
#include "platform/base/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/path.h"
#include "testing/home.h"

namespace platform::fs {
namespace {

using ::testing::HasSubstr;

// Writes a whole file, failing the test on error.
void put(const std::string& path, std::string_view text) {
  // Share::ReadWrite takes no lock, so put never conflicts with a File a test holds. CreateAlways
  // goes through resolve, so a path in another case truncates and rewrites the existing entry.
  auto file = File::open(path, Access::Write, Disposition::CreateAlways, Share::ReadWrite);
  // ASSERT_* inside a void helper returns only from put; the test is marked failed but the caller
  // goes on.
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto written = file->write(text);
  ASSERT_TRUE(written.ok()) << written.error().text();
  ASSERT_EQ(*written, text.size());
}

std::string contents(const std::string& path) {
  // Bounded at 1 << 20 = 1,048,576 bytes; a larger file would come back as its kBadFormat error
  // text.
  auto data = readFile(path, 1 << 20);
  // Wrapping the error text in angle brackets makes a failed read show its reason in the
  // expectation's output instead of matching any expected contents.
  return data ? *data : "<" + data.error().text() + ">";
}

// Runs body in a forked child and returns its exit status (the child ends with _exit, never returning into
// the test framework). The child is killed if it has not ended within 10 s.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips atexit handlers and the framework's teardown in the child. The parent sees only
  // the low 8 bits of body's return value through WEXITSTATUS, so returned codes must fit in
  // 0..255 to compare equal.
  if (pid == 0) ::_exit(body());
  // fork failed: -1, which no caller expects as a status.
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Polling with WNOHANG and 1 ms sleeps lets the deadline be checked; a blocking waitpid would
  // wait for a hung child forever.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child was reaped by the second waitpid, so no zombie is left behind.
      ADD_FAILURE() << "child process did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A small tree in the test root (the current folder):
//   Data/Tables.itb  Data/Sub/CondNotify.dll  Twins/Abc  Twins/aBc
class FsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir returns -1 for an existing folder, so each test needs a root in which these folders
    // are still missing.
    ASSERT_EQ(::mkdir("Data", 0755), 0);
    ASSERT_EQ(::mkdir("Data/Sub", 0755), 0);
    ASSERT_EQ(::mkdir("Twins", 0755), 0);
    put("Data/Tables.itb", "tables");
    put("Data/Sub/CondNotify.dll", "module");
    // Written directly: through fs the second name would open the first file.
    std::ofstream("Twins/aBc") << "lower first";
    std::ofstream("Twins/Abc") << "upper first";
  }
};

TEST_F(FsTree, ResolveFindsTheOnDiskSpelling) {
  // The real current folder, used to build the absolute row.
  const std::string root = currentDirectory();
  struct Row {
    const char* name;
    std::string path;
    std::string expected;  // "" when an error is expected
    uint32_t code;
  };
  const Row rows[] = {
      {"exact", "Data/Tables.itb", "Data/Tables.itb", 0},
      {"upper case", "DATA/SUB/CONDNOTIFY.DLL", "Data/Sub/CondNotify.dll", 0},
      {"backslashes", "data\\sub\\condnotify.dll", "Data/Sub/CondNotify.dll", 0},
      {"doubled separators", "Data//sub\\\\CondNotify.dll", "Data/Sub/CondNotify.dll", 0},
      {"absolute", root + "/DATA/tables.ITB", root + "/Data/Tables.itb", 0},
      {"trailing separator kept", "data\\sub\\", "Data/Sub/", 0},
      {"dot parts kept", "./data/../DATA/Tables.itb", "./Data/../Data/Tables.itb", 0},
      {"exact with dot parts and mixed separators", ".\\Data//..\\Data/Tables.itb", "./Data/../Data/Tables.itb", 0},
      {"exact folder, trailing separator", "Data\\Sub\\", "Data/Sub/", 0},
      {"exact file, trailing separator", "Data/Tables.itb/", "Data/Tables.itb/", 0},
      {"missing last part keeps its spelling", "DATA\\New.TXT", "Data/New.TXT", 0},
      {"names differing only in case: first in byte order", "twins/ABC", "Twins/Abc", 0},
      {"exact beats another case", "Twins/aBc", "Twins/aBc", 0},
      {"missing middle part", "Data/Nope/x.txt", "", errc::kPathNotFound},
      {"file as a middle part", "Data/Tables.itb/x", "", errc::kPathNotFound},
      {"empty", "", "", errc::kBadParameter},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Dot rows: "." and ".." stay as given while the names around them take their on-disk case. A
    // missing last part such as New.TXT keeps its spelling while DATA becomes Data.
    Result<std::string> resolved = resolve(row.path);
    if (row.code == 0) {
      ASSERT_TRUE(resolved.ok()) << resolved.error().text();
      EXPECT_EQ(*resolved, row.expected);
    } else {
      // For failures only the code is compared; the message is checked once below.
      EXPECT_EQ(resolved.code(), row.code);
    }
  }
  Result<std::string> missing = resolve("Data\\Nope\\x.txt");
  // The error quotes the component that was not found.
  EXPECT_THAT(missing.error().text(), HasSubstr("'Nope'"));
}

TEST_F(FsTree, CreatingUnderAnotherCaseOpensTheExistingFile) {
  // A backslash, upper-case path to an existing file must reuse that entry rather than create
  // TABLES.ITB beside it.
  put("DATA\\TABLES.ITB", "rewritten");
  EXPECT_EQ(contents("Data/Tables.itb"), "rewritten");
  auto names = listFolder("Data");
  ASSERT_TRUE(names.ok());
  // "Sub" sorts before "Tables.itb" since 'S' (0x53) < 'T' (0x54); a third name would mean a
  // second file was made.
  EXPECT_EQ(*names, (std::vector<std::string>{"Sub", "Tables.itb"}));
}

TEST_F(FsTree, ShareReadLocksAcrossProcesses) {
  struct Row {
    const char* name;
    Access first;
    bool closeFirst;
    Access second;
    Disposition secondDisposition;
    uint32_t code;
  };
  const Row rows[] = {
      {"writer, writer", Access::Write, false, Access::Write, Disposition::OpenExisting, errc::kSharingViolation},
      {"writer, truncating writer", Access::ReadWrite, false, Access::Write, Disposition::CreateAlways,
       errc::kSharingViolation},
      {"writer, reader", Access::Write, false, Access::Read, Disposition::OpenExisting, errc::kSharingViolation},
      {"reader, writer", Access::Read, false, Access::ReadWrite, Disposition::OpenAlways, errc::kSharingViolation},
      {"reader, reader", Access::Read, false, Access::Read, Disposition::OpenExisting, 0},
      {"writer closed, writer", Access::Write, true, Access::Write, Disposition::TruncateExisting, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row restores the text. The previous row's first File went out of scope at the end of
    // its iteration, so its lock is already gone.
    put("Data/Tables.itb", "tables");
    auto first = File::open("Data/Tables.itb", row.first, Disposition::OpenExisting, Share::Read);
    ASSERT_TRUE(first.ok()) << first.error().text();
    // With the first File closed, the second opener must succeed, showing that close drops the
    // lock.
    if (row.closeFirst) first->close();
    const int status = inChild([&] {
      // Opening under another spelling checks that the lock is on the file, not on the name. The
      // child's exit status is the open's error code, 0 on success.
      auto second = File::open("data/tables.itb", row.second, row.secondDisposition, Share::Read);
      return static_cast<int>(second.code());
    });
    EXPECT_EQ(status, static_cast<int>(row.code));
    // A refused opener must not have truncated the file.
    if (row.code != 0) {
      // The truncating CreateAlways row must be refused before anything is truncated.
      EXPECT_EQ(contents("Data/Tables.itb"), "tables");
    }
  }
}

TEST_F(FsTree, ErrorsNameFileOperationAndReason) {
  auto missing = File::open("Data\\Nope\\x.cfg", Access::Write, Disposition::CreateAlways);
  ASSERT_EQ(missing.code(), errc::kPathNotFound);
  // The message quotes the path as the caller spelled it, backslashes included, and names the
  // missing folder.
  EXPECT_THAT(missing.error().text(), HasSubstr("cannot open for writing 'Data\\Nope\\x.cfg': no folder 'Nope'"));

  auto first = File::open("Data/Tables.itb", Access::Write, Disposition::OpenExisting, Share::Read);
  ASSERT_TRUE(first.ok());
  // The lock belongs to the handle, so a second handle in the same process is refused as well.
  auto second = File::open("Data/Tables.itb", Access::Write, Disposition::OpenExisting, Share::Read);
  ASSERT_EQ(second.code(), errc::kSharingViolation);
  EXPECT_THAT(second.error().text(), HasSubstr("cannot open for writing 'Data/Tables.itb'"));
  EXPECT_THAT(second.error().text(), HasSubstr("sharing violation"));
  // Asking for no lock at all is always allowed.
  auto shared = File::open("Data/Tables.itb", Access::Read, Disposition::OpenExisting, Share::ReadWrite);
  EXPECT_TRUE(shared.ok());
  // Moving the File moves the lock; destroying it releases the lock.
  { File moved = std::move(*first); }
  // The temporary Result here is destroyed at the end of the statement, so its lock does not
  // outlive this line.
  EXPECT_TRUE(File::open("Data/Tables.itb", Access::Write, Disposition::OpenExisting, Share::Read).ok());
  // A device takes no lock: other programs of the machine open it at the same time.
  auto device = File::open("/dev/full", Access::Write, Disposition::OpenExisting, Share::None);
  ASSERT_TRUE(device.ok()) << device.error().text();
  // Two Share::None opens of /dev/full both succeed, so no lock is taken on a device.
  EXPECT_TRUE(File::open("/dev/full", Access::Write, Disposition::OpenExisting, Share::None).ok());
}

TEST_F(FsTree, DispositionsFollowTheirRules) {
  struct Row {
    const char* name;
    const char* path;
    Access access;
    Disposition disposition;
    uint32_t code;
    // Used for the existence check in the loop below.
    const char* after;  // contents afterwards; nullptr: the file must not exist
  };
  const Row rows[] = {
      {"create new, exists", "Data/Tables.itb", Access::Write, Disposition::CreateNew, errc::kFileExists, "tables"},
      {"create new, missing", "Data/n1", Access::Write, Disposition::CreateNew, 0, ""},
      {"create always, exists", "Data/Tables.itb", Access::Write, Disposition::CreateAlways, 0, ""},
      {"open existing, missing", "Data/n2", Access::Read, Disposition::OpenExisting, errc::kNotFound, nullptr},
      {"open always, missing", "Data/n3", Access::Read, Disposition::OpenAlways, 0, ""},
      {"open always, exists", "Data/Sub/CondNotify.dll", Access::ReadWrite, Disposition::OpenAlways, 0, "module"},
      {"truncate existing, missing", "Data/n4", Access::Write, Disposition::TruncateExisting, errc::kNotFound,
       nullptr},
      {"truncate existing, exists", "Twins/Abc", Access::Write, Disposition::TruncateExisting, 0, ""},
      {"truncate without write access", "Twins/aBc", Access::Read, Disposition::TruncateExisting,
       errc::kBadParameter, "lower first"},
      {"folder", "Data/Sub", Access::Read, Disposition::OpenExisting, errc::kAccessDenied, nullptr},
      {"missing folder", "Nope/x", Access::Write, Disposition::CreateAlways, errc::kPathNotFound, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto file = File::open(row.path, row.access, row.disposition, Share::Read);
    EXPECT_EQ(file.code(), row.code) << (file ? "" : file.error().text());
    // Replacing the Result destroys its File, closing it and releasing its lock before contents is
    // read and the next row opens.
    file = Error();  // closes the file
    if (row.after) {
      EXPECT_EQ(contents(row.path), row.after);
    } else if (row.code != errc::kAccessDenied) {
      EXPECT_FALSE(attributes(row.path).exists);
    }
  }
}

TEST_F(FsTree, ReadWriteSeekAndSize) {
  auto file = File::open("Data/log.txt", Access::ReadWrite, Disposition::CreateNew, Share::Read);
  ASSERT_TRUE(file.ok()) << file.error().text();
  // After "hello world" (11 bytes), seek(-5, End) gives 11 - 5 = 6 and the read returns the 5
  // bytes "world".
  ASSERT_EQ(file->write("hello world").valueOr(0), 11u);
  EXPECT_EQ(file->size().valueOr(0), 11u);
  EXPECT_EQ(file->seek(-5, Origin::End).valueOr(0), 6u);
  // Zero-filled and larger than 5, so EXPECT_STREQ finds a terminator right after "world".
  char buffer[16] = {};
  EXPECT_EQ(file->read(buffer, sizeof buffer).valueOr(0), 5u);
  EXPECT_STREQ(buffer, "world");
  // valueOr(99), so a failed read cannot pass as the expected 0.
  EXPECT_EQ(file->read(buffer, sizeof buffer).valueOr(99), 0u);  // at the end
  EXPECT_EQ(file->seek(-1, Origin::Begin).code(), errc::kBadParameter);
  EXPECT_EQ(file->position().valueOr(0), 11u);  // a refused seek leaves the position
  ASSERT_TRUE(file->seek(5).ok());
  // Position 5 cuts the file to "hello", size 5.
  ASSERT_TRUE(file->setEnd().ok());
  EXPECT_EQ(file->size().valueOr(0), 5u);

  // Share::ReadWrite takes no lock, so this reader opens while the writer still holds its
  // Share::Read lock.
  auto reader = File::open("Data/log.txt", Access::Read, Disposition::OpenExisting, Share::ReadWrite);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->write("x").code(), errc::kAccessDenied);
  File closed;
  EXPECT_EQ(closed.read(buffer, 1).code(), errc::kBadHandle);
}

TEST_F(FsTree, CopyRefusesTheSameFileUnderAnySpelling) {
  // Both paths resolve to the same entry, so this is the same device and inode.
  EXPECT_EQ(copyFile("Data/Tables.itb", "DATA\\tables.ITB", false).code(), errc::kSharingViolation);
  // A hard link is a second name for the same inode, which must be refused too.
  ASSERT_EQ(::link("Data/Tables.itb", "Data/Hard.itb"), 0);
  EXPECT_EQ(copyFile("Data/Tables.itb", "Data/Hard.itb", false).code(), errc::kSharingViolation);
  EXPECT_EQ(contents("Data/Tables.itb"), "tables");
}

TEST_F(FsTree, CopyHonoursFailIfExistsAndLeavesNoTemporaryFile) {
  // failIfExists with an existing target leaves the target's text untouched.
  EXPECT_EQ(copyFile("Data/Tables.itb", "Twins/Abc", true).code(), errc::kFileExists);
  EXPECT_EQ(contents("Twins/Abc"), "upper first");

  // "twins/ABC" resolves to Twins/Abc by byte order, so that file is overwritten.
  ASSERT_TRUE(copyFile("Data/Tables.itb", "twins/ABC", false).ok());
  EXPECT_EQ(contents("Twins/Abc"), "tables");
  ASSERT_TRUE(copyFile("data/sub/condnotify.dll", "Data/Copy.dll", true).ok());
  EXPECT_EQ(contents("Data/Copy.dll"), "module");

  EXPECT_EQ(copyFile("Data/None", "Data/x", false).code(), errc::kNotFound);
  EXPECT_EQ(copyFile("Data/Sub", "Data/x", false).code(), errc::kAccessDenied);
  ASSERT_TRUE(setReadOnly("Data/Copy.dll", true).ok());
  EXPECT_EQ(copyFile("Data/Tables.itb", "Data/Copy.dll", false).code(), errc::kAccessDenied);

  auto names = listFolder("Data");
  ASSERT_TRUE(names.ok());
  // Only these three names: the refused copies made no "x", and no temporary file was left beside
  // any target.
  EXPECT_EQ(*names, (std::vector<std::string>{"Copy.dll", "Sub", "Tables.itb"}));
  names = listFolder("Twins");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"Abc", "aBc"}));
}

TEST_F(FsTree, MoveDeleteAndAttributes) {
  // "TWINS/aBc" resolves to the existing Twins/aBc, so the move is refused.
  EXPECT_EQ(moveFile("Twins/Abc", "TWINS/aBc").code(), errc::kAlreadyExists);
  EXPECT_EQ(moveFile("Data/Missing", "Data/x").code(), errc::kNotFound);
  ASSERT_TRUE(moveFile("Twins/Abc", "Data/Moved").ok());
  EXPECT_EQ(contents("Data/Moved"), "upper first");
  EXPECT_EQ(listFolder("Twins").valueOr({}), std::vector<std::string>{"aBc"});
  // Only the case differs: the file takes the new spelling.
  ASSERT_TRUE(moveFile("Data/Moved", "data\\MOVED").ok());
  EXPECT_EQ(contents("Data/MOVED"), "upper first");
  EXPECT_EQ(listFolder("Data").valueOr({}), (std::vector<std::string>{"MOVED", "Sub", "Tables.itb"}));
  // A hard link is another entry, even though it is the same file.
  ASSERT_EQ(::link("Data/MOVED", "Data/Link"), 0);
  // Unlike copyFile's inode check, moveFile looks at entries: Link is a different entry from
  // MOVED, so the move is refused.
  EXPECT_EQ(moveFile("./Data/MOVED", "data/link").code(), errc::kAlreadyExists);
  ASSERT_TRUE(deleteFile("Data/Link").ok());
  EXPECT_TRUE(attributes("Data/MOVED").exists);

  Attributes a = attributes("DATA/tables.itb");
  EXPECT_TRUE(a.exists);
  EXPECT_FALSE(a.directory);
  EXPECT_FALSE(a.readOnly);
  // 6 is the length of "tables".
  EXPECT_EQ(a.size, 6u);
  EXPECT_TRUE(attributes("data\\sub").directory);
  EXPECT_FALSE(attributes("Data/None/x").exists);

  ASSERT_TRUE(setReadOnly("Data/Tables.itb", true).ok());
  EXPECT_TRUE(attributes("Data/Tables.itb").readOnly);
  EXPECT_EQ(deleteFile("Data/Tables.itb").code(), errc::kAccessDenied);
  ASSERT_TRUE(setReadOnly("Data/Tables.itb", false).ok());
  // After the read-only bit is cleared, the delete works under another spelling.
  EXPECT_TRUE(deleteFile("data/TABLES.itb").ok());
  EXPECT_EQ(deleteFile("Data/Tables.itb").code(), errc::kNotFound);
  EXPECT_EQ(deleteFile("Data/Sub").code(), errc::kAccessDenied);
}

TEST_F(FsTree, BareNamesLandInTheCurrentFolder) {
  const std::string start = currentDirectory();
  // The folder is resolved to its on-disk case, and currentDirectory reports that spelling.
  ASSERT_TRUE(setCurrentDirectory("data\\SUB").ok());
  EXPECT_EQ(currentDirectory(), start + "/Data/Sub");
  put("bare.cfg", "x");
  // A missing folder here gives kNotFound, not kPathNotFound.
  EXPECT_EQ(setCurrentDirectory("Nope").code(), errc::kNotFound);
  // The start folder is restored before the check, so the relative path below is taken from the
  // test root.
  ASSERT_TRUE(setCurrentDirectory(start).ok());
  EXPECT_TRUE(attributes("Data/Sub/bare.cfg").exists);
}

TEST_F(FsTree, ReadFileIsBoundedAndWriteFileReplacesWhole) {
  // "tables" is 6 bytes, so a 5-byte limit is refused and a 6-byte limit reads it: the limit is
  // inclusive.
  EXPECT_EQ(readFile("Data/Tables.itb", 5).code(), errc::kBadFormat);
  EXPECT_EQ(readFile("Data/Tables.itb", 6).valueOr(""), "tables");
  ASSERT_TRUE(writeFile("DATA/TABLES.ITB", "new").ok());
  EXPECT_EQ(contents("Data/Tables.itb"), "new");
  // The upper-case write replaced Data/Tables.itb and left neither a TABLES.ITB nor a temporary
  // file.
  EXPECT_EQ(listFolder("Data").valueOr({}), (std::vector<std::string>{"Sub", "Tables.itb"}));
}

// ---- Temporary files ----

// name is <prefix><4 upper-case hex digits>.tmp.
bool isTempName(std::string_view name, std::string_view prefix) {
  // prefix + 4 hex digits + ".tmp" is prefix.size() + 8 bytes, e.g. "rvn" gives 11, as in
  // "rvn1F0C.tmp".
  if (name.size() != prefix.size() + 8 || name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(prefix.size() + 4) != ".tmp") return false;
  // Lower-case hex digits are rejected.
  return name.substr(prefix.size(), 4).find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

TEST(TempFile, NamesCutThePrefixAndAreOwnerOnly) {
  // A umask can only clear bits, so with umask 0 the 0600 seen below is exactly the mode asked
  // for. Under a mask like 077, a 0666 request would also show 0600.
  const mode_t saved = ::umask(0);
  // An empty folder means tempFolder(), and "rvnabc" is cut to "rvn".
  auto name = createTempFile("", "rvnabc");
  ::umask(saved);
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_EQ(tempFolder(), ::testing::PlatformHomeTest::home() + "/tmp/");
  EXPECT_EQ(name->substr(0, tempFolder().size()), tempFolder());
  EXPECT_TRUE(isTempName(name->substr(tempFolder().size()), "rvn")) << *name;
  struct stat st {};
  ASSERT_EQ(::stat(name->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  auto shortPrefix = createTempFile(tempFolder(), "n");
  ASSERT_TRUE(shortPrefix.ok());
  // A prefix shorter than 3 bytes is kept whole: "n" plus 8 gives 9 bytes.
  EXPECT_TRUE(isTempName(path::nameOf(*shortPrefix), "n")) << *shortPrefix;
}

TEST(TempFile, NamesAreDistinctWithinAndAcrossProcesses) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int status = inChild([&] {
    auto name = createTempFile("", "nvr");
    if (!name) return 1;
    return ::write(fds[1], name->data(), name->size()) == static_cast<ssize_t>(name->size()) ? 0 : 2;
  });
  ::close(fds[1]);
  ASSERT_EQ(status, 0);
  char buffer[512] = {};
  // At most 511 bytes into a zeroed 512-byte buffer keeps it terminated for the set's std::string.
  ASSERT_GT(::read(fds[0], buffer, sizeof buffer - 1), 0);
  ::close(fds[0]);

  std::set<std::string> names{buffer};
  for (int i = 0; i < 50; ++i) {
    auto name = createTempFile("", "nvr");
    ASSERT_TRUE(name.ok()) << name.error().text();
    EXPECT_TRUE(names.insert(*name).second) << *name;
  }
  // 51 = 1 name from the child + 50 here, so the temporary folder must hold only these files.
  EXPECT_EQ(listFolder(tempFolder()).valueOr({}).size(), 51u);
}

TEST(TempFile, TriesEveryNumberOnceThenFails) {
  ASSERT_EQ(::mkdir("full", 0700), 0);
  // Fills abc0001 to abcFFFF, 65,535 names; the expected failure below shows that 0000 is not
  // among the tried numbers.
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "full/abc%04X.tmp", n);
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  // "abcdef" is cut to "abc", so every candidate name is taken.
  auto none = createTempFile("full", "abcdef");
  ASSERT_EQ(none.code(), errc::kFileExists);
  EXPECT_THAT(none.error().text(), HasSubstr("65,535"));

  ASSERT_EQ(::unlink("full/abc7A3F.tmp"), 0);
  // With one number freed the call must find exactly that one. "FULL" resolves to "full", and the
  // returned path uses that spelling.
  auto last = createTempFile("FULL", "abc");
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_EQ(*last, "full/abc7A3F.tmp");
}

TEST(TempFile, BadFolderOrPrefixIsRefused) {
  EXPECT_EQ(createTempFile("no/such/folder", "abc").code(), errc::kPathNotFound);
  // A prefix holding a separator is refused.
  EXPECT_EQ(createTempFile("", "a/b").code(), errc::kBadParameter);
  // The explicit length passes the NUL byte in, rather than letting it end the literal.
  EXPECT_EQ(createTempFile("", std::string_view("\0ab", 3)).code(), errc::kBadParameter);
}

}  // namespace
}  // namespace platform::fs
