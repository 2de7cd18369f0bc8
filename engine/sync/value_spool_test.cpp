// File: engine/sync/value_spool_test.cpp
#include "engine/sync/value_spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/sync/reconcile.h"
#include "testing/home.h"

namespace cvengine::sync {
namespace {

using ::testing::PlatformHomeTest;

class EngineValueSpool : public PlatformHomeTest {};

// A record's bytes, different for each n and of varied lengths (some past the spool's write window together).
std::string recordBytes(size_t n) {
  return std::to_string(n) + ":" + std::string(n % 700, static_cast<char>('a' + n % 26));
}

// Bytes made while a spool is in scope live in its file, read back whole in any order (from the file and from
// what is not yet written), and copies share them; the file has no name left in the folder.
TEST_F(EngineValueSpool, BytesReadBackInAnyOrderAndLeaveNoFileBehind) {
  const std::string folder = home() + "/spool";
  std::filesystem::create_directories(folder);
  auto spool = ValueSpool::open(folder);
  ASSERT_TRUE(spool) << spool.error().text();
  std::vector<SharedBytes> held;
  {
    SpoolScope scope(spool->get());
    for (size_t n = 0; n < 2000; ++n) held.emplace_back(recordBytes(n));
    held.emplace_back(std::string(ValueSpool::kMaxBytes + 1, 'L'));  // too long for the spool: kept in memory
  }
  SharedBytes outside(std::string_view("after the scope"));
  EXPECT_FALSE(outside.spooled());
  EXPECT_TRUE(held.front().spooled());
  EXPECT_FALSE(held.back().spooled());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::string buffer;
  for (size_t n : {size_t{1999}, size_t{0}, size_t{1000}, size_t{1}, size_t{1998}, size_t{500}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(held[n].view(buffer), recordBytes(n));
    const SharedBytes copy = held[n];
    EXPECT_TRUE(copy.sameBytes(held[n]));
    EXPECT_TRUE(copy.sameBytes(recordBytes(n)));
    std::string other = recordBytes(n);
    other.back() ^= 1;  // the same length, one byte apart
    EXPECT_FALSE(copy.sameBytes(other));
    EXPECT_FALSE(copy.sameBytes(recordBytes(n) + "x"));
    EXPECT_FALSE(copy.sameBytes(held[n + (n < 1999 ? 1 : -1)]));
  }
  for (size_t n = 0; n < 2000; ++n) ASSERT_EQ(held[n].view(buffer), recordBytes(n)) << n;
  EXPECT_EQ(held.back().view(buffer), std::string(ValueSpool::kMaxBytes + 1, 'L'));
}

// A spool whose file cannot grow (the disk full) keeps what it could not write in memory, and later bytes are
// kept in memory too: every record reads back as it was made.
TEST_F(EngineValueSpool, BytesTheDiskRefusesStayInMemory) {
  auto spool = ValueSpool::open(home());
  ASSERT_TRUE(spool) << spool.error().text();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit small = before;
  small.rlim_cur = 100 * 1024;  // room for one write window, not two
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<SharedBytes> held;
  {
    SpoolScope scope(spool->get());
    for (size_t n = 0; n < 3000; ++n) held.emplace_back(recordBytes(n));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);
  EXPECT_TRUE(held.front().spooled());
  EXPECT_FALSE(held.back().spooled());
  std::string buffer;
  for (size_t n = 0; n < held.size(); ++n) ASSERT_EQ(held[n].view(buffer), recordBytes(n)) << n;
}

// Bytes kept past their spool are a fault of the caller, reported as a spool error rather than read as empty.
TEST_F(EngineValueSpool, BytesPastTheirSpoolFailTheRead) {
  SharedBytes stale;
  {
    auto spool = ValueSpool::open(home());
    ASSERT_TRUE(spool) << spool.error().text();
    SpoolScope scope(spool->get());
    stale = SharedBytes(std::string_view("gone"));
  }
  std::string buffer;
  EXPECT_THROW(stale.view(buffer), SpoolError);
}

}  // namespace
}  // namespace cvengine::sync
