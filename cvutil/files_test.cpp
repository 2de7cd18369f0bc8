// File: cvutil/files_test.cpp
#include "cvutil/files.h"

#include <gtest/gtest.h>

#include "platform/base/fs.h"

namespace cvutil {
namespace {

TEST(FileOpen, ModesAndSharing) {
  FileError error;
  platform::fs::File file;
  // Read and read-write use OpenExisting, so a missing file reports kNotFound for both.
  EXPECT_EQ(FileOpen("missing.txt", kFileRead, error, file, __FILE__, __LINE__), -1);
  EXPECT_EQ(error.systemError, platform::errc::kNotFound);
  EXPECT_EQ(FileOpen("missing.txt", kFileReadWrite, error, file, __FILE__, __LINE__), -1);
  EXPECT_EQ(error.systemError, platform::errc::kNotFound);
  EXPECT_EQ(FileOpen("x.txt", 5, error, file, __FILE__, __LINE__), -1);
  EXPECT_EQ(error.systemError, platform::errc::kBadParameter);

  ASSERT_EQ(FileOpen("x.txt", kFileCreate, error, file, __FILE__, __LINE__), 0);
  EXPECT_EQ(FileWriteText("one\r\n", file), 0);
  // A second writer is refused at once while it is open.
  platform::fs::File second;
  EXPECT_EQ(FileOpen("x.txt", kFileAppend, error, second, __FILE__, __LINE__), -1);
  EXPECT_EQ(error.systemError, platform::errc::kSharingViolation);
  FileClose(file, __FILE__, __LINE__);
  // Readers share the file with each other, not with a writer.
  ASSERT_EQ(FileOpen("x.txt", kFileRead, error, file, __FILE__, __LINE__), 0);
  EXPECT_EQ(FileOpen("x.txt", kFileRead, error, second, __FILE__, __LINE__), 0);
  platform::fs::File third;
  // Read-write is refused while the two readers are open, because each reader allows only other
  // readers.
  EXPECT_EQ(FileOpen("x.txt", kFileReadWrite, error, third, __FILE__, __LINE__), -1);
  EXPECT_EQ(error.systemError, platform::errc::kSharingViolation);
  FileClose(second, __FILE__, __LINE__);
  FileClose(file, __FILE__, __LINE__);

  // Append keeps "one\r\n" from the create above and writes after it, so the file then reads
  // "one\r\ntwo\r\n".
  ASSERT_EQ(FileOpen("x.txt", kFileAppend, error, file, __FILE__, __LINE__), 0);
  EXPECT_EQ(FileWriteText("two\r\n", file), 0);
  FileClose(file, __FILE__, __LINE__);
  EXPECT_EQ(*platform::fs::readFile("x.txt", 100), "one\r\ntwo\r\n");

  ASSERT_EQ(FileOpen("x.txt", kFileCreate, error, file, __FILE__, __LINE__), 0);
  FileClose(file, __FILE__, __LINE__);
  EXPECT_EQ(*platform::fs::readFile("x.txt", 100), "") << "mode 2 empties the file";

  ASSERT_EQ(FileOpen("x.txt", kFileRead, error, file, __FILE__, __LINE__), 0);
  // The write fails on a read handle, and FileWriteText turns that into -1.
  EXPECT_EQ(FileWriteText("no", file), -1) << "a read handle cannot write";
}

}  // namespace
}  // namespace cvutil
