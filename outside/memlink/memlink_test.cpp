// MemLink: its store file (replay, tombstones, escapes, torn lines, compaction, bad files), its table, and the
// connector's delta export and fault injection through COM.
#include "outside/memlink/memlink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "connectors/common/codes.h"
#include "connectors/common/field_table.h"
#include "connectors/common/interfaces.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "outside/memlink/memlink_store.h"
#include "platform/com/com.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace memlink {
namespace {

using ::testing::PlatformHomeTest;
namespace com = platform::com;

std::string path() { return PlatformHomeTest::root() + "/t.mls"; }

void append(const std::string& text) {
  std::ofstream f(path(), std::ios::app | std::ios::binary);
  f << text;
}

TEST(MemLinkStore, ChangesSurviveReopenAndCompaction) {
  std::string a, b;
  {
    auto s = Store::open(path());
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto ua = s->add({{"Last", "Lee"}, {"Notes", "two\r\nlines = 100% "}});
    auto ub = s->add({{"Last", "Roe"}});
    ASSERT_TRUE(ua.ok() && ub.ok());
    a = *ua;
    b = *ub;
    ASSERT_TRUE(s->put(a, {{"Last", "Lee"}, {"Notes", "two\r\nlines = 100% "}, {"City", "Oslo"}}).ok());
    ASSERT_TRUE(s->remove(b).ok());
    ASSERT_TRUE(s->setOptions({true, 7, 9, true}).ok());
    EXPECT_EQ(s->put(b, {}).error().code, platform::errc::kNotFound);
    EXPECT_EQ(s->remove("42").error().code, platform::errc::kNotFound);
    EXPECT_EQ(s->add({{"bad label", "x"}}).error().code, platform::errc::kBadParameter);
  }
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "after compaction" : "replayed");
    auto s = Store::open(path());
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->seq(), 4);
    EXPECT_EQ(s->options(), (Options{true, 7, 9, true}));
    EXPECT_EQ(s->liveCount(), 1u);
    ASSERT_EQ(s->all().size(), 2u);
    const Record* r = s->find(a);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->created, 1);
    EXPECT_EQ(r->seq, 3);
    EXPECT_EQ(r->fields.at("Notes"), "two\r\nlines = 100% ");
    EXPECT_EQ(r->fields.at("City"), "Oslo");
    EXPECT_TRUE(s->all()[1].deleted);  // the tombstone keeps its seqs for delta exports
    EXPECT_EQ(s->all()[1].created, 2);
    EXPECT_EQ(s->all()[1].seq, 4);
    if (!compact) {
      ASSERT_TRUE(s->compact().ok());
    }
  }
  // A new record never reuses a uid.
  auto s = Store::open(path());
  auto c = s->add({{"Last", "Poe"}});
  ASSERT_TRUE(c.ok());
  EXPECT_NE(*c, a);
  EXPECT_NE(*c, b);
}

TEST(MemLinkStore, TornLastLineIsIgnoredAndBadFilesAreRefused) {
  {
    auto s = Store::open(path());
    ASSERT_TRUE(s->add({{"Last", "Lee"}}).ok());
  }
  append("rec 2 2 2 Last=Ro");  // a crash during the write of a line
  {
    auto s = Store::open(path());
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->liveCount(), 1u);
    EXPECT_EQ(s->tornBytes(), 17u);
    // The torn bytes are gone from the file: the next write starts a line of its own, and every later open
    // reads the store whole.
    ASSERT_TRUE(s->add({{"Last", "Poe"}}).ok());
  }
  {
    auto s = Store::open(path());
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->liveCount(), 2u);
    EXPECT_EQ(s->tornBytes(), 0u);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"not a store\n", "line 1: not a MemLink store"},
      {"memlink 1\nrec x 1 1 A=b\n", "line 2: bad record header"},
      {"memlink 1\nrec 01 1 1 A=b\n", "line 2: bad record header"},  // uids are written without leading zeros
      {"memlink 1\ndel 5 1\n", "line 2: deletion of an unknown record"},
      {"memlink 1\noption mode sideways\n", "line 2: unknown mode"},
      {"memlink 1\nrec 1 1 1 novalue\n", "line 2: bad field"},
      {"memlink 1 12\n", "line 1: not a MemLink store"},  // a length is written in 20 digits
      {"memlink 1 00000000000000000000\n", "line 1: not a MemLink store"},
  };
  for (const auto& [text, why] : bad) {
    SCOPED_TRACE(text);
    std::remove(path().c_str());
    append(text);
    auto heads = readHeads(path());
    if (std::string_view(why).find("line 2: bad field") == std::string_view::npos &&
        std::string_view(why).find("unknown mode") == std::string_view::npos) {
      ASSERT_FALSE(heads.ok());  // the fields and options are not read
      EXPECT_THAT(heads, ::testing::FailsWith(platform::errc::kBadFormat, why));
    }
    auto s = Store::open(path());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s, ::testing::FailsWith(platform::errc::kBadFormat, why));
  }
  std::remove(path().c_str());
  auto none = readHeads(path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The store knows its own length: a file cut short (a line boundary or not, its last record or half of it) is
// refused as damage naming the file and both sizes, and left as it is; lines added after the recorded length (a
// process that ended before it wrote the length, or lines written by hand) are read, and the length follows.
TEST(MemLinkStore, AStoreCutShortIsDamageNotFewerRecords) {
  auto write = [] {
    std::remove(path().c_str());
    auto s = Store::open(path());
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (const char* last : {"Lee", "Roe", "Poe", "Kim"}) ASSERT_TRUE(s->add({{"Last", last}}).ok());
    ASSERT_TRUE(s->remove("2").ok());
  };
  write();
  const auto whole = std::filesystem::file_size(path());
  const std::pair<const char*, uintmax_t> cuts[] = {
      {"the last line", whole - 10},  // "del 2 5\n" and a part of the line before
      {"at a line boundary", whole - 8},
      {"in the middle", whole / 2},
      {"to its first line", 31},
  };
  for (const auto& [name, size] : cuts) {
    SCOPED_TRACE(name);
    write();
    std::filesystem::resize_file(path(), size);
    for (bool heads : {false, true}) {
      const platform::Error e = heads ? readHeads(path()).error() : Store::open(path()).error();
      EXPECT_EQ(e.code, platform::errc::kBadFormat);
      EXPECT_NE(e.text().find(path() + " is cut short: it holds "), std::string::npos) << e.text();
      EXPECT_NE(e.text().find(" bytes of the " + std::to_string(whole)), std::string::npos) << e.text();
    }
    EXPECT_EQ(std::filesystem::file_size(path()), size) << "a damaged store is left as it is";
  }
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "after compaction" : "appended");
    write();
    if (compact) {
      ASSERT_TRUE(Store::open(path())->compact().ok());
    }
    append("rec 9 9 9 Last=Ode\n");
    {
      auto s = Store::open(path());
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(s->liveCount(), 4u);
      ASSERT_TRUE(s->add({{"Last", "Ito"}}).ok());
    }
    const auto now = std::filesystem::file_size(path());
    std::filesystem::resize_file(path(), now - 1);
    auto cut = Store::open(path());
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error().text().find("bytes of the " + std::to_string(now)), std::string::npos)
        << cut.error().text();
  }
}

// A batch of appends records the store's length once, at its end. The file as a process ending inside the
// batch leaves it (each line written, the length not yet) opens with every line; the length follows at the
// batch's end, or at the close of a store whose batch never ended, and a cut is damage again from then on. The
// snapshot taken after a batch, hashed as the lines were appended, matches the file.
TEST(MemLinkStore, ABatchRecordsItsLengthAtItsEnd) {
  const std::string copy = PlatformHomeTest::root() + "/copy.mls";
  auto cutIsRefused = [](const std::string& file) {
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 5);
    auto cut = Store::open(file);
    return !cut.ok() && cut.error().text().find(" is cut short: it holds ") != std::string::npos;
  };
  for (bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "batch ended" : "store closed inside its batch");
    std::remove(path().c_str());
    std::remove((path() + ".snap").c_str());
    {
      auto s = Store::open(path());
      ASSERT_TRUE(s.ok()) << s.error().text();
      ASSERT_TRUE(s->add({{"Last", "Lee"}}).ok());
      s->beginBatch();
      for (const char* last : {"Roe", "Poe", "Kim"}) ASSERT_TRUE(s->add({{"Last", last}}).ok());
      ASSERT_TRUE(s->remove("1").ok());
      std::filesystem::copy_file(path(), copy, std::filesystem::copy_options::overwrite_existing);
      if (ended) {
        ASSERT_TRUE(s->endBatch().ok());
        ASSERT_TRUE(s->keepSnapshot().ok());
      }
    }
    {
      auto left = Store::open(copy);  // as a process ending inside the batch left it
      ASSERT_TRUE(left.ok()) << left.error().text();
      EXPECT_EQ(left->liveCount(), 3u);
      EXPECT_EQ(left->find("1"), nullptr);
    }
    std::remove((path() + ".seal").c_str());  // the snapshot's hash is checked against the file's bytes
    auto s = Store::open(path());
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->openedFromSnapshot(), ended);
    EXPECT_EQ(s->liveCount(), 3u);
    ASSERT_NE(s->find("4"), nullptr);
    EXPECT_EQ(s->find("4")->fields, (Fields{{"Last", "Kim"}}));
    s = Store::open(copy);  // closes the first
    EXPECT_TRUE(cutIsRefused(path()));
  }
}

// Lines written by hand (labels out of order, one twice, extra blanks) read as the store would have written
// them; a store's records stay readable after the store is moved, and copies of their fields after it is gone.
TEST(MemLinkStore, HandWrittenLinesAndFieldsOutlivingTheStore) {
  append("memlink 1\nrec 1 1 1  Last=Lee City=Oslo  Last=Roe Notes=a%20b\nrec 2 2 2\n");
  Fields copy;
  {
    auto opened = Store::open(path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Store s = std::move(*opened);
    const Record* r = s.find("1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fields, (Fields{{"City", "Oslo"}, {"Last", "Roe"}, {"Notes", "a b"}}));
    ASSERT_NE(s.find("2"), nullptr);
    EXPECT_TRUE(s.find("2")->fields.empty());
    EXPECT_EQ(s.find("01"), nullptr);
    ASSERT_TRUE(s.put("2", {{"Last", "Poe"}}).ok());
    Store moved(std::move(s));
    ASSERT_TRUE(moved.add({{"Last", "New"}}).ok());
    copy = moved.find("1")->fields;
    EXPECT_EQ(moved.find("2")->fields.at("Last"), "Poe");
  }
  EXPECT_EQ(copy.at("Notes"), "a b");
  auto again = Store::open(path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->liveCount(), 3u);
  EXPECT_EQ(again->find("3")->fields.at("Last"), "New");
}

// A store of several read blocks, written as earlier versions wrote it (and with uids out of order, as by
// hand): lines that straddle a block boundary, escapes, changes, deletions and a torn last line all read back
// whole, in place (at(), in order and backwards) and in the full view, and again after compaction. Its fields
// are more than the store keeps in memory: the rest are read back from its spill file.
TEST(MemLinkStore, AStoreOfManyBlocksReadsBackWhole) {
  std::string text = "memlink 1\noption mode delta\n";
  std::map<std::string, Fields> want;
  const int n = 9000;  // about 2.5 MB
  for (int i = 1; i <= n; ++i) {
    const int uid = i == 2 ? n + 5 : i == n ? 2 : i;  // two uids swapped: the index is not by position
    Fields f{{"Last", "Family " + std::to_string(i)}, {"Notes", std::string(200 + i % 97, 'a' + i % 26) + " 100%"}};
    if (i % 3 == 0) f.emplace("City", "Oslo\r\n");
    text += "rec " + std::to_string(uid) + " " + std::to_string(i) + " " + std::to_string(i);
    for (const auto& [k, v] : f) text += " " + k + "=" + escape(v);
    text += "\n";
    want[std::to_string(uid)] = f;
  }
  text += "rec 7 7 " + std::to_string(n + 1) + " Last=Changed\n";
  want["7"] = Fields{{"Last", "Changed"}};
  text += "del 8 " + std::to_string(n + 2) + "\n";
  want.erase("8");
  append(text + "rec 99999 1 1 Last=To");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "replayed" : "after compaction");
    // The heads alone, read before open() cuts the torn line (they leave it out and the file as it is).
    auto heads = readHeads(path());
    ASSERT_TRUE(heads.ok()) << heads.error().text();
    auto s = Store::open(path());
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->tornBytes(), pass == 0 ? 21u : 0u);
    EXPECT_TRUE(s->options().delta);
    EXPECT_EQ(s->seq(), n + 2);
    ASSERT_EQ(s->size(), static_cast<size_t>(n));
    EXPECT_EQ(s->liveCount(), want.size());
    size_t live = 0;
    for (size_t i = 0; i < s->size(); ++i) {
      const RecordView r = s->at(i);
      if (r.deleted()) {
        EXPECT_EQ(r.uid(), "8");
        EXPECT_FALSE(r.value("Last"));
        continue;
      }
      ++live;
      ASSERT_TRUE(want.count(r.uid())) << r.uid();
      EXPECT_EQ(r.fields(), want[r.uid()]) << r.uid();
      EXPECT_EQ(r.value("Notes").has_value(), want[r.uid()].count("Notes") == 1) << r.uid();
      EXPECT_FALSE(r.value("Nowhere"));
      EXPECT_EQ(s->indexOf(r.uid()), i);
    }
    EXPECT_EQ(live, want.size());
    for (size_t i = s->size(); i-- > 0;) {
      const RecordView r = s->at(i);
      if (r.deleted()) continue;
      const Fields& f = want[r.uid()];
      EXPECT_EQ(r.value("Notes").value_or("-"), f.count("Notes") ? f.at("Notes") : "-") << r.uid();
      EXPECT_EQ(r.value("Last"), f.at("Last")) << r.uid();
    }
    EXPECT_FALSE(s->readFailed());
    ASSERT_EQ(heads->size(), s->size());
    for (const RecordHead& h : *heads) {
      const RecordView r = s->at(h.uid == 2 ? n - 1 : h.uid == n + 5 ? 1 : static_cast<size_t>(h.uid - 1));
      EXPECT_EQ(h.uid, r.uidNumber());
      EXPECT_EQ(h.created, r.created()) << h.uid;
      EXPECT_EQ(h.seq, r.seq()) << h.uid;
      EXPECT_EQ(h.deleted, r.deleted()) << h.uid;
    }
    for (const auto& [uid, fields] : want) {
      const Record* r = s->find(uid);
      ASSERT_NE(r, nullptr) << uid;
      EXPECT_EQ(r->fields, fields) << uid;
    }
    EXPECT_EQ(s->find("8"), nullptr);
    EXPECT_EQ(s->find("99999"), nullptr);
    EXPECT_EQ(s->openedFromSnapshot(), pass == 1) << "compaction keeps a snapshot";
    if (pass == 0) {
      ASSERT_TRUE(s->compact().ok());
    }
  }
}

// What open() gives, in a form to compare: every record with its fields, the counters and options, or the error.
std::string contentsOf(const std::string& file, bool* fromSnapshot = nullptr, bool* bySeal = nullptr) {
  auto s = Store::open(file);
  if (!s) {
    std::string text = s.error().text();
    for (size_t at; (at = text.find(file)) != std::string::npos;) text.replace(at, file.size(), "<store>");
    return "error " + std::to_string(s.error().code) + ": " + text;
  }
  if (fromSnapshot) *fromSnapshot = s->openedFromSnapshot();
  if (bySeal) *bySeal = s->openedBySeal();
  std::string out = "seq " + std::to_string(s->seq()) + " live " + std::to_string(s->liveCount()) + " options " +
                    std::to_string(s->options().delta) + std::to_string(s->options().failAtCall) +
                    std::to_string(s->options().abortAtWrite) + std::to_string(s->options().noRepeats) + "\n";
  for (const Record& r : s->all()) {
    out += r.uid + " " + std::to_string(r.created) + " " + std::to_string(r.seq) + (r.deleted ? " gone" : "");
    for (const auto& [k, v] : r.fields) out += " " + k + "=" + escape(v);
    out += "\n";
  }
  auto next = s->add({{"Last", "Next"}});  // numbered after every uid the store ever gave
  out += next ? "next " + *next : "cannot add";
  return out;
}

// Returns once the file system's clock has moved past file's times: a file written from then on carries a later
// time than file's last change.
void waitForFileClock(const std::string& file) {
  struct stat of {};
  ASSERT_EQ(::stat(file.c_str(), &of), 0);
  const std::string probe = PlatformHomeTest::root() + "/clock-probe";
  auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
  };
  for (struct stat now{};;) {
    std::ofstream(probe, std::ios::trunc) << "tick";
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    if (later(now.st_mtim, of.st_mtim) && later(now.st_mtim, of.st_ctim)) return;
  }
}

// A snapshot only spares open() the lines it covers: after any change to the file or to the snapshot, open()
// reads exactly what it reads without the snapshot (the same records, or the same refusal), and it uses the
// snapshot only when both are as the store left them. The file's covered part is taken unread only on the seal
// of a clean close that still matches the file; any change after it (in the seal's clock tick or later), or an
// end without the close, sends open() to the full check.
TEST(MemLinkStore, ASnapshotNeverChangesWhatOpenReads) {
  const std::string snap = path() + ".snap";
  const std::string seal = path() + ".seal";
  auto overwrite = [](const std::string& file, off_t at, std::string_view bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const auto snapshotAt = [] { return std::filesystem::file_size(path()); };
  uintmax_t covered = 0;  // the file's size when the snapshot was written
  const struct {
    const char* what;
    std::function<void()> change;
    bool fromSnapshot;
    bool bySeal = false;
  } rows[] = {
      {"nothing changed", [] {}, true, true},
      {"opened and closed again without a change: the seal left as it was",
       [&] {
         struct stat was {};
         ASSERT_EQ(::stat(seal.c_str(), &was), 0);
         waitForFileClock(seal);  // a seal written again would carry a later time
         {
           auto s = Store::open(path());
           ASSERT_TRUE(s.ok());
           ASSERT_TRUE(s->openedBySeal());
           EXPECT_FALSE(s->all().empty());
         }
         struct stat now {};
         ASSERT_EQ(::stat(seal.c_str(), &now), 0);
         EXPECT_EQ(now.st_ino, was.st_ino);
         EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
         EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
       },
       true, true},
      {"a value changed in place, same length", [&] { overwrite(path(), covered / 2, "Z"); }, false},
      {"a line made unreadable", [&] { overwrite(path(), 40, "?"); }, false},
      {"the file cut inside the covered part", [&] { std::filesystem::resize_file(path(), covered - 5); }, false},
      {"the file made anew",
       [&] {
         std::filesystem::remove(path());
         ASSERT_TRUE(addContacts(path(), std::vector<std::string>(400, "Other")).ok());
       },
       false},
      {"the snapshot damaged",
       [&] { overwrite(snap, static_cast<off_t>(std::filesystem::file_size(snap) / 2), "\x7f"); }, false},
      {"the snapshot cut", [&] { std::filesystem::resize_file(snap, std::filesystem::file_size(snap) - 9); }, false},
      {"the snapshot damaged, its modification time put back",
       [&] {
         struct stat was {};
         ASSERT_EQ(::stat(snap.c_str(), &was), 0);
         overwrite(snap, static_cast<off_t>(std::filesystem::file_size(snap) - 20), "\x01");
         const timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, snap.c_str(), times, 0), 0);
       },
       false},
      {"the snapshot gone", [&] { std::filesystem::remove(snap); }, false},
      {"an end without its close after a change: the seal before it left",
       [&] {
         const std::string before = PlatformHomeTest::root() + "/seal-before";
         std::filesystem::copy_file(seal, before, std::filesystem::copy_options::overwrite_existing);
         {
           auto s = Store::open(path());
           ASSERT_TRUE(s.ok());
           ASSERT_TRUE(s->put("9", {{"Last", "Nine"}}).ok());
         }
         std::filesystem::copy_file(before, seal, std::filesystem::copy_options::overwrite_existing);
       },
       true, false},
      {"changes after an open from the sealed snapshot, then a snapshot of its own",
       [&] {
         auto s = Store::open(path());
         ASSERT_TRUE(s.ok());
         ASSERT_TRUE(s->openedBySeal());
         ASSERT_TRUE(s->put("5", {{"Last", "Five"}, {"City", "Rome"}}).ok());
         ASSERT_TRUE(s->remove("6").ok());
         ASSERT_TRUE(s->remove("7").ok());
         ASSERT_TRUE(s->add({{"Last", "Newer"}}).ok());
         ASSERT_TRUE(s->keepSnapshot().ok());
         ASSERT_TRUE(s->put("10", {{"Last", "Ten"}}).ok());
         waitForFileClock(path());
       },
       true, true},
      {"a value changed in place once the seal is old",
       [&] {
         waitForFileClock(seal);
         overwrite(path(), covered / 3, "Q");
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(path());
    std::filesystem::remove(snap);
    std::filesystem::remove(seal);
    {
      auto s = Store::open(path());
      ASSERT_TRUE(s.ok()) << s.error().text();
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(s->add({{"Last", "Family " + std::to_string(i)}, {"Notes", "100% of " + std::to_string(i)}}).ok());
      }
      ASSERT_TRUE(s->remove("300").ok());
      ASSERT_TRUE(s->snapshotDue());
      ASSERT_TRUE(s->keepSnapshot().ok());
      EXPECT_FALSE(s->snapshotDue());
      covered = snapshotAt();
      // Changes after the snapshot: replayed from the file's lines.
      ASSERT_TRUE(s->put("7", {{"Last", "Seven"}, {"City", "Oslo"}}).ok());
      ASSERT_TRUE(s->remove("8").ok());
      ASSERT_TRUE(s->add({{"Last", "Late"}}).ok());
      ASSERT_TRUE(s->setOptions({true, 0, 0, true}).ok());
      waitForFileClock(path());  // the seal, written at the close, then comes after the file's last change
    }
    EXPECT_EQ(std::filesystem::status(snap).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    row.change();
    // What the file alone reads as: open() without the snapshot, on a copy.
    const std::string alone = PlatformHomeTest::root() + "/alone.mls";
    std::filesystem::remove(alone);
    std::filesystem::copy_file(path(), alone);
    const std::string want = contentsOf(alone);
    bool fromSnapshot = false, bySeal = false;
    EXPECT_EQ(contentsOf(path(), &fromSnapshot, &bySeal), want);
    EXPECT_EQ(fromSnapshot, row.fromSnapshot);
    EXPECT_EQ(bySeal, row.bySeal);
  }
}

// A store opened from its lines (no snapshot beside it) knows the hash of its file from that reading: the
// snapshot it keeps after more changes is taken by the next open, which reads what the file alone reads, also
// when the open cut a torn last line first.
TEST(MemLinkStore, ASnapshotKeptAfterAnOpenFromTheLinesIsTaken) {
  const std::string snap = path() + ".snap";
  const std::string seal = path() + ".seal";
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "a torn last line" : "whole lines");
    for (const std::string& file : {path(), snap, seal}) std::filesystem::remove(file);
    {
      auto s = Store::open(path());
      ASSERT_TRUE(s.ok()) << s.error().text();
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(s->add({{"Last", "Family " + std::to_string(i)}}).ok());
    }
    if (torn) std::ofstream(path(), std::ios::app | std::ios::binary) << "rec 41 41 41 Last=Cut";
    {
      auto s = Store::open(path());
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_FALSE(s->openedFromSnapshot());
      EXPECT_EQ(s->tornBytes() > 0, torn);
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->add({{"Last", "Later " + std::to_string(i)}}).ok());
      ASSERT_TRUE(s->put("7", {{"Last", "Seven"}}).ok());
      ASSERT_TRUE(s->keepSnapshot().ok());
    }
    const std::string alone = PlatformHomeTest::root() + "/alone.mls";
    std::filesystem::remove(alone);
    std::filesystem::copy_file(path(), alone);
    bool fromSnapshot = false;
    EXPECT_EQ(contentsOf(path(), &fromSnapshot), contentsOf(alone));
    EXPECT_TRUE(fromSnapshot);
  }
}

TEST(MemLinkStore, TablesOfBothClassesParse) {
  for (int side = 0; side < 2; ++side) {
    auto t = connectors::table::parse(tableText(side));
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->systemId, side == 0 ? kSystemA : kSystemB);
    EXPECT_EQ(t->clsid, side == 0 ? kClsidA : kClsidB);
    ASSERT_NE(t->listOfType(3), nullptr);
    ASSERT_NE(t->listOfType(6), nullptr);
    ASSERT_NE(t->listOfType(0), nullptr);
    ASSERT_NE(t->listOfType(4), nullptr);
    EXPECT_EQ(t->listOfType(3)->partsOf(6).size(), 3u);  // the split street
    EXPECT_EQ(t->listOfType(4)->fields.size(), 7u);
  }
}

// The connector through COM, with the engine's own service objects.
class MemLinkConnector : public PlatformHomeTest {
 protected:
  void SetUp() override {
    auto reg = ::testing::registerModules({"MemLink.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto db = platform::Db::open(root() + "/storage.db");
    ASSERT_TRUE(db.ok());
    db_ = std::make_unique<platform::Db>(std::move(*db));
    ASSERT_TRUE(db_->exec("CREATE TABLE storage(scope TEXT NOT NULL, section TEXT NOT NULL, key TEXT NOT NULL, "
                          "kind INTEGER NOT NULL, number INTEGER NOT NULL DEFAULT 0, text BLOB, "
                          "PRIMARY KEY(scope, section, key))").ok());
    storage_ = std::make_unique<cvengine::Storage>(*db_);
    hub_ = std::make_shared<cvengine::ServiceHub>(storage_.get(), "1/A/default");
    hub_->section().sectionType = 3;
    hub_->section().dataFile = path();
  }
  void TearDown() override {
    hub_.reset();
    storage_.reset();
    db_.reset();
  }

  com::ComPtr<IConnector> connect() {
    com::ComPtr<IConnectorManager> m;
    EXPECT_EQ(com::createInstance(kClsidA, nullptr, CLSCTX_INPROC_SERVER, IConnectorManager::kIid, m.putVoid()), S_OK);
    com::ComPtr<IConnector> c;
    EXPECT_EQ(m->GetConnector(&IConnector::kIid, 3, 0, c.put()), S_OK);
    services_ = cvengine::makeServices(hub_, cvengine::ServiceObject::kConnectorServices);
    return c;
  }
  // The uids and statuses of one export.
  std::vector<std::pair<std::string, int32_t>> exportAll(IConnector* c, int32_t stamp, int32_t* mode) {
    std::vector<std::pair<std::string, int32_t>> out;
    int32_t count = 0;
    *mode = -1;
    EXPECT_EQ(c->BeginExport(&count, mode, stamp), S_OK);
    while (true) {
      int32_t status = -1;
      char *uid = nullptr, *rid = nullptr;
      HRESULT hr = c->BeginReadRecord(&status, &uid, &rid);
      if (connectors::isEndOfRecords(hr)) break;
      EXPECT_EQ(hr, S_OK);
      out.emplace_back(uid, status);
      c->EndReadRecord();
    }
    EXPECT_EQ(static_cast<int32_t>(out.size()), count);
    c->EndExport(0);
    return out;
  }

  std::unique_ptr<platform::Db> db_;
  std::unique_ptr<cvengine::Storage> storage_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  com::ComPtr<IServices> services_;
};

// The module hands out the tables the build wrote into it: each class's, byte for byte what tableText gives.
TEST_F(MemLinkConnector, ProvidersHandOutTheTablesOfTableText) {
  for (int side = 0; side < 2; ++side) {
    auto text = cvengine::fetchTable(side == 0 ? kClsidA : kClsidB, hub_);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, tableText(side)) << "class " << (side == 0 ? "A" : "B");
  }
}

TEST_F(MemLinkConnector, DeltaExportListsChangesSinceTheStoredChangeNumber) {
  std::string kept, changed, gone;
  {
    auto s = Store::open(path());
    ASSERT_TRUE(s->setOptions({true, 0, 0}).ok());
    kept = *s->add({{"Last", "Lee"}});
    changed = *s->add({{"Last", "Roe"}});
    gone = *s->add({{"Last", "Poe"}});
  }
  auto c = connect();
  char* term = nullptr;
  ASSERT_EQ(c->Initialize(static_cast<IConnectorServices*>(services_.get()), &term), S_OK);
  int32_t mode = 0;
  EXPECT_EQ(exportAll(c.get(), 0, &mode).size(), 3u);
  EXPECT_EQ(mode, connectors::kSyncFirst);
  ASSERT_EQ(c->BeginImport(), S_OK);
  int32_t bad = -1;
  EXPECT_EQ(c->EndImport(0, &bad), E_INVALIDARG);  // a stamp of -1 is never a new stamp
  int32_t stamp = 100;
  ASSERT_EQ(c->EndImport(0, &stamp), S_OK);
  ASSERT_EQ(c->Cleanup(), S_OK);

  {
    auto s = Store::open(path());
    ASSERT_TRUE(s->put(changed, {{"Last", "Roe"}, {"City", "Rome"}}).ok());
    ASSERT_TRUE(s->remove(gone).ok());
    ASSERT_TRUE(s->add({{"Last", "New"}}).ok());
    std::string shortLived = *s->add({{"Last", "Gone soon"}});
    ASSERT_TRUE(s->remove(shortLived).ok());
  }
  ASSERT_EQ(c->Initialize(static_cast<IConnectorServices*>(services_.get()), &term), S_OK);
  auto delta = exportAll(c.get(), 100, &mode);
  EXPECT_EQ(mode, connectors::kSyncChanges);
  ASSERT_EQ(delta.size(), 3u);
  EXPECT_EQ(delta[0], std::make_pair(changed, connectors::kExportChanged));
  EXPECT_EQ(delta[1], std::make_pair(gone, connectors::kExportDeleted));
  EXPECT_EQ(delta[2].second, connectors::kExportAdded);
  c->Cleanup();
}

// The connector keeps its snapshot at the import's end, not at Cleanup: the seal its close writes then vouches
// for the snapshot once the file system's clock has moved on, and the next open reads neither file.
TEST_F(MemLinkConnector, KeepsItsSnapshotAtTheImportsEndForTheSealToVouchFor) {
  const std::string snap = path() + ".snap";
  ASSERT_TRUE(addContacts(path(), std::vector<std::string>(300, "Lee")).ok());
  ASSERT_FALSE(std::filesystem::exists(snap));
  auto c = connect();
  char* term = nullptr;
  ASSERT_EQ(c->Initialize(static_cast<IConnectorServices*>(services_.get()), &term), S_OK);
  ASSERT_EQ(c->BeginImport(), S_OK);
  int32_t stamp = 100;
  ASSERT_EQ(c->EndImport(0, &stamp), S_OK);
  ASSERT_TRUE(std::filesystem::exists(snap));
  waitForFileClock(snap);
  ASSERT_EQ(c->Cleanup(), S_OK);
  auto s = Store::open(path());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->openedFromSnapshot());
  EXPECT_TRUE(s->openedBySeal());
  EXPECT_EQ(s->liveCount(), 300u);
}

// The connector's writes through COM: a record's line holds what the write's last calls left (a label written
// twice keeps its last value, an empty value clears the field, engine-only labels are not stored), a change keeps
// the fields it does not write but not the repeat, and a label the store cannot hold refuses the record. A label
// first written empty while the store held none ("Fax") clears the field once another field object gave it.
TEST_F(MemLinkConnector, WritesWhatTheLastCallsLeave) {
  std::string kept;
  {
    auto s = Store::open(path());
    kept = *s->add({{"Last", "Lee"}, {"City", "Oslo"}, {"Notes", "old"}, {"Repeat", "1,2"}});
  }
  auto field = [](const std::string& label) {
    connectors::table::Field row;
    row.label = label;
    return cvengine::makeField(row, -1);
  };
  auto last = field("Last"), city = field("City"), notes = field("Notes"), uidField = field("_UniqueID");
  auto bad = field("bad label"), fax = field("Fax"), otherFax = field("Fax");
  auto c = connect();
  char* term = nullptr;
  ASSERT_EQ(c->Initialize(static_cast<IConnectorServices*>(services_.get()), &term), S_OK);
  ASSERT_EQ(c->BeginImport(), S_OK);
  char uid[32] = {};

  ASSERT_EQ(c->BeginWriteRecord(connectors::kImportAdd, nullptr, nullptr), S_OK);
  EXPECT_EQ(c->WriteField(last.get(), "First try"), S_OK);
  EXPECT_EQ(c->WriteField(uidField.get(), "99"), S_OK);
  EXPECT_EQ(c->WriteField(notes.get(), "50% = half\r\nof it"), S_OK);
  EXPECT_EQ(c->WriteField(city.get(), "Rome"), S_OK);
  EXPECT_EQ(c->WriteField(last.get(), "Roe"), S_OK);
  EXPECT_EQ(c->WriteField(city.get(), ""), S_OK);
  EXPECT_EQ(c->WriteField(fax.get(), ""), S_OK);
  ASSERT_EQ(c->EndWriteRecord(connectors::kImportAdd, sizeof uid, uid, nullptr), S_OK);
  const std::string added = uid;

  ASSERT_EQ(c->BeginWriteRecord(connectors::kImportAdd, nullptr, nullptr), S_OK);
  EXPECT_EQ(c->WriteField(last.get(), "Fox"), S_OK);
  EXPECT_EQ(c->WriteField(otherFax.get(), "555"), S_OK);
  ASSERT_EQ(c->EndWriteRecord(connectors::kImportAdd, sizeof uid, uid, nullptr), S_OK);
  const std::string faxed = uid;
  ASSERT_EQ(c->BeginWriteRecord(connectors::kImportModify, faxed.c_str(), nullptr), S_OK);
  EXPECT_EQ(c->WriteField(fax.get(), ""), S_OK);
  ASSERT_EQ(c->EndWriteRecord(connectors::kImportModify, sizeof uid, uid, nullptr), S_OK);

  ASSERT_EQ(c->BeginWriteRecord(connectors::kImportModify, kept.c_str(), nullptr), S_OK);
  EXPECT_EQ(c->WriteField(notes.get(), nullptr), S_OK);
  EXPECT_EQ(c->WriteField(last.get(), "Lee-Poe"), S_OK);
  ASSERT_EQ(c->EndWriteRecord(connectors::kImportModify, sizeof uid, uid, nullptr), S_OK);
  EXPECT_EQ(std::string(uid), kept);

  ASSERT_EQ(c->BeginWriteRecord(connectors::kImportAdd, nullptr, nullptr), S_OK);
  EXPECT_EQ(c->WriteField(bad.get(), "x"), S_OK);
  EXPECT_EQ(c->WriteField(last.get(), "Never"), S_OK);
  EXPECT_EQ(c->EndWriteRecord(connectors::kImportAdd, sizeof uid, uid, nullptr), connectors::kHrWriteFailed);
  int32_t stamp = 100;
  ASSERT_EQ(c->EndImport(0, &stamp), S_OK);
  ASSERT_EQ(c->Cleanup(), S_OK);

  auto s = Store::open(path());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->liveCount(), 3u);
  ASSERT_NE(s->find(faxed), nullptr);
  EXPECT_EQ(s->find(faxed)->fields, (Fields{{"Last", "Fox"}}));
  ASSERT_NE(s->find(added), nullptr);
  EXPECT_EQ(s->find(added)->fields, (Fields{{"Last", "Roe"}, {"Notes", "50% = half\r\nof it"}}));
  ASSERT_NE(s->find(kept), nullptr);
  EXPECT_EQ(s->find(kept)->fields, (Fields{{"City", "Oslo"}, {"Last", "Lee-Poe"}}));
}

// Every byte at every place of a value, across the 8-byte words the escape passes over at once, is escaped
// exactly when it is a blank, a control character, '%', '=' or DEL, and reads back unchanged.
TEST(MemLinkStore, EscapesEveryByteWherePlaced) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool escaped = b <= ' ' || c == '%' || c == '=' || b == 0x7F;
    char code[4];
    std::snprintf(code, sizeof code, "%%%02X", b);
    for (size_t at : {0, 3, 7, 8, 12, 16, 19}) {
      std::string value(20, 'x');
      value[at] = c;
      std::string want = value.substr(0, at) + (escaped ? std::string(code) : std::string(1, c)) + value.substr(at + 1);
      ASSERT_EQ(escape(value), want) << "byte " << b << " at " << at;
      ASSERT_EQ(unescape(escape(value)), value);
    }
  }
}

// Fields by label number go in any order and come out as the map form writes them; a number given twice, or
// one the store never gave, is refused and writes nothing.
TEST(MemLinkStore, FieldsByNumberAreOrderedAndChecked) {
  auto s = Store::open(path());
  ASSERT_TRUE(s.ok()) << s.error().text();
  const uint32_t notes = *s->labelNumberOf("Notes"), city = *s->labelNumberOf("City"), last = *s->labelNumberOf("Last");
  EXPECT_EQ(s->labelNumberOf("a=b").error().code, platform::errc::kBadParameter);
  std::vector<FieldRef> fields{{notes, "a b"}, {last, "Lee"}, {city, "Oslo"}};
  auto uid = s->addByNumber(fields);
  ASSERT_TRUE(uid.ok()) << uid.error().text();
  std::vector<FieldRef> twice{{last, "Lee"}, {city, "x"}, {last, "Roe"}};
  EXPECT_EQ(s->addByNumber(twice).error().code, platform::errc::kBadParameter);
  std::vector<FieldRef> unknown{{last + 100, "Lee"}};
  EXPECT_EQ(s->putByNumber(*uid, unknown).error().code, platform::errc::kBadParameter);
  EXPECT_EQ(s->seq(), 1);
  const std::string byMap = *s->add({{"Notes", "a b"}, {"Last", "Lee"}, {"City", "Oslo"}});
  std::ifstream in(path());
  std::string header, first, second;
  std::getline(in, header);
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "rec " + *uid + " 1 1 City=Oslo Last=Lee Notes=a%20b");
  EXPECT_EQ(second, "rec " + byMap + " 2 2 City=Oslo Last=Lee Notes=a%20b");
}

TEST_F(MemLinkConnector, FailsAtTheNamedCall) {
  {
    auto s = Store::open(path());
    ASSERT_TRUE(s->add({{"Last", "Lee"}}).ok());
    ASSERT_TRUE(s->setOptions({false, 3, 0}).ok());
  }
  auto c = connect();
  char* term = nullptr;
  ASSERT_EQ(c->Initialize(static_cast<IConnectorServices*>(services_.get()), &term), S_OK);  // call 1
  int32_t count = 0, mode = -1;
  ASSERT_EQ(c->BeginExport(&count, &mode, 0), S_OK);                                          // call 2
  int32_t status = 0;
  char *uid = nullptr, *rid = nullptr;
  EXPECT_EQ(c->BeginReadRecord(&status, &uid, &rid), E_FAIL);                                 // call 3
  EXPECT_EQ(c->BeginReadRecord(&status, &uid, &rid), S_OK);                                   // call 4
  c->Cleanup();
}

}  // namespace
}  // namespace memlink
