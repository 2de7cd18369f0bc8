/*
 * Exercises NamedMutex from threads of one process and from helper child processes. Because
 * ownership belongs to a thread, waitFromOtherThread and Holder play the part of a second owner: a
 * thread of its own sees the mutex as taken whenever the test's thread owns it. The cross-process
 * tests start a helper with a "hold-mutex <name> <ready file> <ms>" command line and read its wait
 * result ("Object\n" or "Abandoned\n") from the ready file with waitForFile before checking what
 * the parent can take.
 */
#include "platform/base/sync.h"

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/home.h"
#include "testing/helper/helper_child.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace platform::sync {
namespace {

using ::testing::PlatformHomeTest;
using ::testing::helper::ChildGuard;
using ::testing::helper::waitForFile;

// A failed open is reported, but the test goes on with an empty handle, whose waits then give
// Failed so the following expectations fail visibly.
NamedMutex mustOpen(std::string_view name) {
  auto m = NamedMutex::createOrOpen(name);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
  return m.ok() ? std::move(m).value() : NamedMutex();
}

// What a wait from a thread of its own gives (the caller's ownership does not count there).
// A wait that takes the mutex is undone at once.
WaitResult waitFromOtherThread(NamedMutex& m) {
  WaitResult r = WaitResult::Failed;
  // The mutex is released before the thread ends, because a thread that ends while owning it
  // abandons it and the caller's next wait would see Abandoned instead of Object.
  std::thread([&] {
    r = m.wait(0);
    if (r == WaitResult::Object || r == WaitResult::Abandoned) {
      EXPECT_TRUE(m.release().ok());
    }
  }).join();
  return r;
}

// A thread that takes a mutex and keeps it until told to let go.
class Holder {
 public:
  // The constructor blocks on cv_ until the thread has made its single try, so taken() is settled
  // once construction returns, and the mutex stays held until the destructor.
  explicit Holder(NamedMutex& m) : thread_([this, &m] {
      taken_ = m.wait(0);
      {
        std::unique_lock l(lock_);
        ready_ = true;
        cv_.notify_all();
        // Keeps the thread, and with it any ownership, alive until the destructor sets letGo_.
        cv_.wait(l, [this] { return letGo_; });
      }
      if (taken_ == WaitResult::Object) {
        EXPECT_TRUE(m.release().ok());
      }
    }) {
    std::unique_lock l(lock_);
    cv_.wait(l, [this] { return ready_; });
  }
  // letGo_ is set under lock_ before notifying, so the thread cannot miss the signal, and the join
  // means the mutex has been released by the time the destructor returns.
  ~Holder() {
    {
      std::lock_guard g(lock_);
      letGo_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  WaitResult taken() const { return taken_; }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool letGo_ = false;
  WaitResult taken_ = WaitResult::Failed;
  std::thread thread_;
};

TEST(NamedMutex, FreeMutexIsTakenAndReleased) {
  NamedMutex m = mustOpen("<Fero MusicalBackupsToControlLogFileSize Mutex>");
  EXPECT_EQ(m.wait(0), WaitResult::Object);
  // Ownership held by the test's thread keeps another thread out even though both use the same
  // handle.
  EXPECT_EQ(waitFromOtherThread(m), WaitResult::Timeout);
  ASSERT_TRUE(m.release().ok());
  // A clean release empties the owner record, so the next taker gets Object rather than Abandoned.
  EXPECT_EQ(waitFromOtherThread(m), WaitResult::Object);  // released cleanly: not abandoned
  EXPECT_EQ(m.release().code(), errc::kNotOwner);          // nothing left to release
}

TEST(NamedMutex, OwnershipIsRecursivePerThread) {
  NamedMutex m = mustOpen("recursive");
  ASSERT_EQ(m.wait(0), WaitResult::Object);
  // The second wait raises the recursion count to 2 instead of blocking, so the first release
  // below still leaves one level held.
  ASSERT_EQ(m.wait(0), WaitResult::Object);
  ASSERT_TRUE(m.release().ok());
  EXPECT_EQ(waitFromOtherThread(m), WaitResult::Timeout) << "one level of ownership is still held";
  ASSERT_TRUE(m.release().ok());
  EXPECT_EQ(waitFromOtherThread(m), WaitResult::Object);
  EXPECT_EQ(m.release().code(), errc::kNotOwner);
}

TEST(NamedMutex, ReleaseByAThreadThatDoesNotOwnItIsRefused) {
  NamedMutex m = mustOpen("foreign release");
  ASSERT_EQ(m.wait(0), WaitResult::Object);
  Result<void> foreign;
  // This thread never waited, so its release gets kNotOwner and leaves the owner's count
  // untouched.
  std::thread([&] { foreign = m.release(); }).join();
  EXPECT_THAT(foreign, ::testing::FailsWith(errc::kNotOwner, "'foreign release'"));
  EXPECT_EQ(waitFromOtherThread(m), WaitResult::Timeout) << "the owner must still own it";
  EXPECT_TRUE(m.release().ok());
}

TEST(NamedMutex, HandlesToOneNameShareOwnership) {
  NamedMutex a = mustOpen("shared");
  NamedMutex b = mustOpen("shared");
  ASSERT_EQ(a.wait(0), WaitResult::Object);
  // Both handles resolve to one shared state through the registry keyed by the lock file's device
  // and inode, so b already sees the calling thread as owner.
  EXPECT_EQ(b.wait(0), WaitResult::Object) << "the owning thread owns it through every handle";
  EXPECT_TRUE(b.release().ok());
  EXPECT_TRUE(a.release().ok());
  EXPECT_EQ(waitFromOtherThread(b), WaitResult::Object);
}

TEST(NamedMutex, BadNamesAndEmptyHandlesFail) {
  EXPECT_EQ(NamedMutex::createOrOpen("").code(), errc::kBadParameter);
  NamedMutex empty;
  Error why;
  EXPECT_EQ(empty.wait(0, &why), WaitResult::Failed);
  EXPECT_EQ(why.code, errc::kBadHandle);
  EXPECT_EQ(empty.release().code(), errc::kBadHandle);
}

TEST(NamedMutex, EveryNameGetsItsOwnLockFileInsideTheMutexFolder) {
  // Each group would collide or leave the folder if names were copied as they are: case-only
  // differences, an escape against the byte it spells, path parts, an embedded NUL, high bytes,
  // and two 1000-byte names sharing their first 160 encoded bytes.
  const std::vector<std::string> names = {
      "plain", "Plain",  // names compare exactly
      "%41", "A",        // an escape is not the byte it stands for
      "..", ".", "../../escape", "a/b", "Global\\x", std::string("nul\0byte", 8), "\xff\x81\x40",
      std::string(1000, 'x'), std::string(1000, 'x') + "y",  // long names are cut, then kept apart by a hash
  };
  std::vector<NamedMutex> handles;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    handles.push_back(mustOpen(name));
    EXPECT_EQ(handles.back().name(), name);
    // The encoded part is cut to at most 160 bytes before '~', 16 hex digits and ".lock" are
    // added, so no name yields more than 160 + 1 + 16 + 5 = 182 bytes.
    EXPECT_LE(lockFileName(name).size(), 255u);
  }
  // A second thread can take each one while this thread holds all the others only when no two share a file.
  for (auto& h : handles) ASSERT_EQ(h.wait(0), WaitResult::Object);
  // Each mutex is released and retaken in turn while this thread keeps all the others, so two
  // names sharing a file would make the other thread's wait time out.
  for (size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(handles[i].release().ok());
    EXPECT_EQ(waitFromOtherThread(handles[i]), WaitResult::Object);
    ASSERT_EQ(handles[i].wait(0), WaitResult::Object);
  }
  for (auto& h : handles) EXPECT_TRUE(h.release().ok());

  const std::string folder = PlatformHomeTest::home() + "/run/mutex";
  std::set<std::string> files;
  DIR* d = ::opendir(folder.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") files.insert(e->d_name);
  }
  ::closedir(d);
  // One file per name also shows that no two names mapped onto the same file; the "." and ".."
  // entries were skipped above.
  EXPECT_EQ(files.size(), names.size());
  // Nothing was created next to the folder or above it.
  EXPECT_FALSE(::testing::helper::readText(PlatformHomeTest::home() + "/run/escape.lock").has_value());
  EXPECT_FALSE(::testing::helper::readText(PlatformHomeTest::root() + "/escape.lock").has_value());
}

TEST(NamedMutex, ThreadEndingWhileOwningAbandonsIt) {
  NamedMutex m = mustOpen("abandoned by a thread");
  // The thread ends while still owning the mutex, so its ownership list drops the flock but leaves
  // the record in the file.
  std::thread([&] { ASSERT_EQ(m.wait(0), WaitResult::Object); }).join();
  EXPECT_EQ(m.wait(0), WaitResult::Abandoned);
  ASSERT_TRUE(m.release().ok());
  EXPECT_EQ(m.wait(0), WaitResult::Object) << "a clean release clears the abandoned state";
  EXPECT_TRUE(m.release().ok());
}

TEST(NamedMutex, ManualClockWaitChecksOnceAndAdvancesByTheTimeout) {
  NamedMutex m = mustOpen("manual clock");
  // From here on waits run on the manual clock, so the elapsed times checked below are exact.
  clock::testing::useManualClock(1'000'000'000);
  const uint64_t t0 = clock::tickMs();
  {
    Holder holder(m);
    ASSERT_EQ(holder.taken(), WaitResult::Object);
    // The holder thread owns the mutex, so the single check fails and the clock jumps by the full
    // 5000 ms.
    EXPECT_EQ(m.wait(5000), WaitResult::Timeout);
    EXPECT_EQ(clock::tickMs() - t0, 5000u) << "the whole time-out passes at once";
    // A zero time-out tries once and moves the clock by nothing, so the total stays at 5000.
    EXPECT_EQ(m.wait(0), WaitResult::Timeout);
    EXPECT_EQ(clock::tickMs() - t0, 5000u);
  }
  // Leaving the block destroyed the holder, whose thread released the mutex before ending.
  EXPECT_EQ(m.wait(5000), WaitResult::Object);
  EXPECT_EQ(clock::tickMs() - t0, 5000u) << "a wait that succeeds at once takes no time";
  EXPECT_TRUE(m.release().ok());
}

// ---- Across processes ----------------------------------------------------------------------------------

std::string readyFile(const char* tag) { return PlatformHomeTest::root() + "/" + tag + ".ready"; }

TEST(NamedMutexAcrossProcesses, HeldByALiveChildThenAbandonedWhenItIsKilled) {
  const std::string name = "held by a child";
  NamedMutex m = mustOpen(name);
  // The child holds the mutex for 60000 ms, far longer than the test runs, so only terminating it
  // ends its ownership.
  auto child = ::testing::helper::start("hold-mutex \"" + name + "\" " + readyFile("held") + " 60000");
  ASSERT_TRUE(child.ok()) << child.error().text();
  ChildGuard guard(std::move(child).value());
  ASSERT_EQ(waitForFile(readyFile("held")).value_or("(none)"), "Object\n");

  // Another process holds the flock, so both a single try and a 30 ms poll time out.
  EXPECT_EQ(m.wait(0), WaitResult::Timeout);
  EXPECT_EQ(m.wait(30), WaitResult::Timeout);
  EXPECT_EQ(m.release().code(), errc::kNotOwner) << "another process's ownership cannot be released here";

  // Killing the child makes the system drop its flock while the record it wrote stays, which the
  // next taker reads as abandonment.
  ASSERT_TRUE(guard->terminate(1).ok());
  EXPECT_EQ(m.wait(0), WaitResult::Abandoned);
  ASSERT_TRUE(m.release().ok());
  EXPECT_EQ(m.wait(0), WaitResult::Object);
  EXPECT_TRUE(m.release().ok());
}

TEST(NamedMutexAcrossProcesses, ReleaseByTheChildHandsItOverToAWaiter) {
  const std::string name = "handed over";
  NamedMutex m = mustOpen(name);
  // This child holds for only 100 ms before releasing, so the long wait below returns once polling
  // sees the handover.
  auto child = ::testing::helper::start("hold-mutex \"" + name + "\" " + readyFile("hand") + " 100");
  ASSERT_TRUE(child.ok()) << child.error().text();
  ChildGuard guard(std::move(child).value());
  ASSERT_EQ(waitForFile(readyFile("hand")).value_or("(none)"), "Object\n");

  EXPECT_EQ(m.wait(20000), WaitResult::Object) << "the wait polls until the child lets go";
  EXPECT_TRUE(m.release().ok());
  // For a process wait, Object means the child has ended; exit code 0 confirms its own steps
  // succeeded.
  EXPECT_EQ(guard->wait(20000), WaitResult::Object);
  EXPECT_EQ(guard->exitCode().valueOr(999), 0u);
}

TEST(NamedMutexAcrossProcesses, ChildSeesAbandonedAfterTheOwningThreadEnds) {
  const std::string name = "abandoned for a child";
  NamedMutex m = mustOpen(name);
  // The thread ends while owning the mutex, leaving a record without a flock for the child to
  // find.
  std::thread([&] { ASSERT_EQ(m.wait(0), WaitResult::Object); }).join();

  // With a hold time of 0 the child takes the mutex and releases it cleanly at once.
  auto child = ::testing::helper::start("hold-mutex \"" + name + "\" " + readyFile("orphan") + " 0");
  ASSERT_TRUE(child.ok()) << child.error().text();
  ChildGuard guard(std::move(child).value());
  EXPECT_EQ(waitForFile(readyFile("orphan")).value_or("(none)"), "Abandoned\n");
  EXPECT_EQ(guard->wait(20000), WaitResult::Object);
  EXPECT_EQ(m.wait(0), WaitResult::Object) << "the child released it cleanly";
  EXPECT_TRUE(m.release().ok());
}

}  // namespace
}  // namespace platform::sync
