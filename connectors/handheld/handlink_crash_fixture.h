// File: connectors/handheld/handlink_crash_fixture.h
// What the handheld roads' crash matrices share (handlink_crash_test: contacts with the online service;
// handlink_mail_crash_test: mail with MemLink B). Every run is a child cvengine-sync-run inside a HotSync of
// the emulated handheld, killed at one point: before or after a CAP request is applied (the server's stage
// hook), before or after a Sync Manager write (the stand-in's fault switch, NIMBO_FAULT), after either side's
// EndImport or before the commit (the engine's own abort points); a test samples the points (Sampling). Each case starts from a copy of one prepared
// home, is rerun, and must then equal the uninterrupted run on both sides (nothing lost, duplicated or brought
// back); a third run writes nothing.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/handheld/handheld_test_records.h"
#include "connectors/handheld/notify_double.h"
#include "connectors/handheld/record_codec.h"
#include "cvutil/hotsync_registry.h"
#include "engine/store.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/sync20/fixture.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"

namespace handheld::crash {

namespace fs = std::filesystem;
namespace rec = ::testing::recovery;
using Stage = outside::nimbo::Server::Stage;
using rec::Contact;
using rec::Contacts;

inline constexpr const char* kUser = "Ann";
inline constexpr int32_t kHandheldSystem = 170;
inline const std::string kHotSync = " --hotsync 'HotSync User'";

using test_records::addressRecord;

// The handheld's live contacts of a home: last name, first name, company, e-mail (the phone slot labelled 4).
inline Contacts handheldContacts(const std::string& home) {
  Contacts out;
  auto fx = outside::sync20::Fixture::open(platform::Home(home));
  EXPECT_TRUE(fx.ok());
  for (const auto& r : fx->records("AddressDB").valueOr({})) {
    if (r.attributes & 0x88) continue;  // deleted or archived
    RecordReader in(reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size());
    uint32_t labels = 0, flags = 0;
    uint8_t offset = 0;
    in.u32(labels);
    in.u32(flags);
    in.u8(offset);
    Contact c(4);
    for (int bit = 0; bit < 3; ++bit) {
      if ((flags >> bit) & 1) c[static_cast<size_t>(bit)] = in.text(255);
    }
    for (int p = 0; p < 5; ++p) {
      if (!((flags >> (3 + p)) & 1)) continue;
      std::string phone = in.text(255);
      if (((labels >> (4 * p)) & 0xF) == 4) c[3] = phone;
    }
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The handheld's mail of a home, one row per record: bytes, attributes (without the dirty flag) and category,
// so that any difference shows.
inline Contacts handheldMail(const std::string& home) {
  Contacts out;
  auto fx = outside::sync20::Fixture::open(platform::Home(home));
  EXPECT_TRUE(fx.ok());
  for (const auto& r : fx->records("MailDB").valueOr({})) {
    out.push_back({r.data, std::to_string(r.attributes & ~0x40), std::to_string(r.category)});
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string memlinkMailFile(const std::string& home) {
  return home + "/memlink/" + std::to_string(memlink::kSystemB) + "-7.mls";
}

// The desktop's live mail of a home: subject, folder, body.
inline Contacts desktopMail(const std::string& home) {
  Contacts out;
  auto store = memlink::Store::open(memlinkMailFile(home));
  EXPECT_TRUE(store.ok());
  for (const auto& r : store->all()) {
    if (r.deleted) continue;
    auto value = [&](const char* label) {
      auto it = r.fields.find(label);
      return it == r.fields.end() ? std::string() : it->second;
    };
    out.push_back({value("Subject"), value("Folder"), value("Body")});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The Sync Manager calls that change the handheld, as its fault switch counts them.
inline const std::set<std::string> kSyncWrites = {"sync.31", "sync.32", "sync.33", "sync.39", "sync.40", "sync.41"};

// The Sync Manager writes journalled in a home, in order ("<call> <database>").
inline std::vector<std::string> syncWrites(const std::string& home) {
  std::vector<std::string> out;
  auto fx = outside::sync20::Fixture::open(platform::Home(home));
  EXPECT_TRUE(fx.ok());
  for (const auto& e : fx->journal().entries().valueOr({})) {
    if (kSyncWrites.count(e.call) && e.result == "0") out.push_back(e.call + " " + e.subject);
  }
  return out;
}

// One point of the matrix.
struct Point {
  enum Kind { kRequest, kSyncWrite, kEngineAbort } kind;
  int n = 0;           // the CAP request or Sync Manager write
  bool after = false;  // after the request was applied / the write was stored
  std::string args;    // the engine's abort
  std::string name() const {
    switch (kind) {
      case kRequest:
        return "request" + std::to_string(n) + (after ? "-after-apply" : "-before-apply");
      case kSyncWrite:
        return "sync-write" + std::to_string(n) + (after ? "-after" : "-before");
      default:
        return "abort" + args;
    }
  }
};

// Which points of a run the matrix tries (HandheldCrashMatrix::pointsOf).
struct Sampling {
  // Sync Manager writes: every one at both of its points; else each kind of write (the call and its
  // database) killed before its first occurrence and after its last, and a kind an earlier run of the test
  // met at both points only after its first.
  bool everyWrite = false;
  // CAP requests, each killed before and after it is applied: every one, else only the last.
  bool everyRequest = true;
  // The engine's own abort points tried.
  std::vector<std::string> aborts = {" --abort-after-import A", " --abort-after-import B", " --abort-before-commit"};
};

struct Reference {
  Contacts a, b;                    // both sides after the uninterrupted run
  int requests = 0;                 // CAP requests the run made
  std::vector<std::string> writes;  // its Sync Manager writes
};

class HandheldCrashMatrix : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    template_ = home();
    children_.emplace(template_);
    ASSERT_NO_FATAL_FAILURE(::testing::recovery::setGenerousTimeouts());
    ASSERT_EQ(cvutil::RegisterNotifier(NIMBO_NOTIFY_DOUBLE_DIR "/CondNotify.dll"), 0);
  }
  void TearDown() override { children_.reset(); }

  void registerModules(const std::vector<std::string>& modules, const std::vector<std::string>& clsids) {
    for (const std::string& m : modules) {
      auto c = ::testing::registerModules({m});
      ASSERT_EQ(c.status, 0) << m << ": " << c.out;
    }
    for (const std::string& clsid : clsids) {
      auto c = ::testing::runTool("cvengine-tool register " + clsid);
      ASSERT_EQ(c.status, 0) << clsid << ": " << c.out;
    }
  }
  void serve(outside::nimbo::Server& server) { rec::startServer(server, bin()); }
  std::string command() const { return rec::syncRun(pair_) + kHotSync; }

  // The uninterrupted run from `from`, in a copy of it.
  Reference reference(const std::string& from, const std::string& name) {
    Reference ref;
    const std::string home = rec::prepareCase(root(), from, name);
    const size_t writesBefore = syncWrites(home).size();
    {
      std::optional<outside::nimbo::Server> server;
      if (online_) {
        server.emplace(platform::Home(home));
        serve(*server);
      }
      rec::runReference(server ? &*server : nullptr, command(), [&](const rec::ReferenceRun& r) {
        ref.requests = r.requests;
        ref.a = readA_(home);
        ref.b = readB_(home);
        const std::vector<std::string> writes = syncWrites(home);
        ref.writes.assign(writes.begin() + static_cast<std::ptrdiff_t>(writesBefore), writes.end());
      });
    }
    EXPECT_EQ(rec::duplicates(ref.a), "");
    return ref;
  }

  // The points of a run as sampling says: the CAP requests, the Sync Manager writes and the engine's abort
  // points. Every kind of write met here at both of its points is remembered for the later runs.
  std::vector<Point> pointsOf(const Reference& ref, const Sampling& sampling) {
    std::vector<Point> points;
    for (int request = sampling.everyRequest ? 1 : ref.requests; request <= ref.requests; ++request) {
      for (bool after : {false, true}) points.push_back({Point::kRequest, request, after, ""});
    }
    const std::vector<std::string>& w = ref.writes;
    std::set<std::string> metHere;
    for (size_t k = 0; k < w.size(); ++k) {
      const auto at = w.begin() + static_cast<std::ptrdiff_t>(k);
      const bool first = std::find(w.begin(), at, w[k]) == at;
      const bool last = std::find(at + 1, w.end(), w[k]) == w.end();
      const bool met = metWrites_.count(w[k]) != 0;
      const bool before = sampling.everyWrite || (first && !met);
      const bool after = sampling.everyWrite || (met ? first : last);
      if (before) points.push_back({Point::kSyncWrite, static_cast<int>(k + 1), false, ""});
      if (after) points.push_back({Point::kSyncWrite, static_cast<int>(k + 1), true, ""});
      if (sampling.everyWrite || (!met && last)) metHere.insert(w[k]);
    }
    metWrites_.insert(metHere.begin(), metHere.end());
    for (const std::string& args : sampling.aborts) points.push_back({Point::kEngineAbort, 0, false, args});
    return points;
  }

  // Runs the points of a run from `from` (see pointsOf); returns the number tried.
  int crashMatrix(const std::string& from, const Reference& ref, const std::string& prefix,
                  const Sampling& sampling) {
    int tried = 0;
    for (const Point& point : pointsOf(ref, sampling)) {
      SCOPED_TRACE(prefix + " " + point.name());
      const std::string home = rec::prepareCase(root(), from, prefix + "-" + std::to_string(tried++));
      {
        std::optional<outside::nimbo::Server> server;
        if (online_) {
          server.emplace(platform::Home(home));
          serve(*server);
        }
        const rec::Cut cut = point.kind == Point::kRequest     ? rec::Cut::atRequest(point.n, point.after)
                             : point.kind == Point::kSyncWrite ? rec::Cut::atWrite("sync20", point.n, point.after)
                                                               : rec::Cut{};
        const auto cutRun = rec::runCut(server ? &*server : nullptr,
                                        command() + (point.kind == Point::kEngineAbort ? point.args : ""), home, cut);
        rec::expectEnded(cutRun, point.kind == Point::kEngineAbort ? rec::CutEnd::kAborted : rec::CutEnd::kKilled);
      }
      std::optional<outside::nimbo::Server> server;
      if (online_) {
        server.emplace(platform::Home(home));
        serve(*server);
      }
      const bool converged = rec::expectConverges(command(), {nameA_, [&] { return readA_(home); }, ref.a},
                                                  {"handheld", [&] { return readB_(home); }, ref.b});
      if (converged) fs::remove_all(home);
    }
    return tried;
  }

  std::string template_;
  std::optional<::testing::recovery::ChildEnvironment> children_;
  int64_t pair_ = 0;
  bool online_ = false;
  std::string nameA_;
  std::function<Contacts(const std::string&)> readA_, readB_;
  std::set<std::string> metWrites_;  // kinds of Sync Manager write met at both points so far
};

}  // namespace handheld::crash
