// File: connectors/handheld/codec_test_fixture.h
// What the codec tests share: the engine stand-in's field objects (every field mapped, display name = label)
// and its recording error log, HandLinkres for the texts, a category block, and helpers that run a record
// through unpack -> get all, and reset -> set all -> pack.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/handheld/record_codec.h"
#include "cvutil/day_numbers.h"
#include "engine/services.h"
#include "platform/com/com.h"

namespace handheld::testing {

using Bytes = std::vector<uint8_t>;
using Texts = std::map<int32_t, std::string>;  // field number -> text

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A text with its zero byte.
inline Bytes z(std::string_view s) {
  Bytes b = bytes(s);
  b.push_back(0);
  return b;
}
inline int32_t day(int32_t y, int32_t m, int32_t d) {
  int32_t n = 0;
  cvutil::DateToDayNumber(m, d, y, n);
  return n;
}

// One row of a golden table: a record as typed from its layout, its attributes and category, the texts its
// fields read as, and the bytes it packs back to (empty: the record itself).
struct Golden {
  const char* name;
  Bytes record;
  uint8_t attributes;
  int16_t category;
  Texts texts;
  Bytes repacked;
};

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<cvengine::ServiceHub>(nullptr, "test");
    auto utility = cvengine::makeUtility(hub_);
    ASSERT_EQ(utility->GetInterface(&ILegacyErrorLog::kIid, reinterpret_cast<IUnknown**>(log_.put())), S_OK);
    auto res = platform::module::load("HandLinkres.dll");
    ASSERT_TRUE(res) << res.error().text();
    res_ = *res;
    shared_.log = log_.get();
    shared_.useResources(res_);
    shared_.today = [] { return day(2026, 12, 12); };
    shared_.engineValue = [this](const char* label) {
      auto it = engineRecord_.find(label);
      return it == engineRecord_.end() ? std::string() : it->second;
    };
    const char* names[] = {"Unfiled", "Business", "Personal"};
    for (int i = 0; i < 3; ++i) {
      std::strcpy(reinterpret_cast<char*>(shared_.categories.bytes + 2 + 16 * i), names[i]);
      shared_.categories.bytes[258 + i] = static_cast<uint8_t>(i);
    }
  }
  void TearDown() override { platform::module::free(res_); }

  // The engine's field list of a codec's table, bound to it; names gives engine names that differ from labels.
  void bind(RecordCodec& codec, const std::map<std::string, std::string>& names = {}) {
    connectors::table::FieldList list;
    int32_t i = 0;
    for (const FieldEntry* e = codec.table(); e->label; ++e) {
      connectors::table::Field f;
      f.index = ++i;
      f.label = e->label;
      auto renamed = names.find(e->label);
      f.name = renamed == names.end() ? e->label : renamed->second;
      list.fields.push_back(f);
    }
    fields_ = cvengine::makeFieldList(list);
    for (int32_t k = 0; k < i; ++k) {
      platform::com::ComPtr<IField> field;
      ASSERT_EQ(fields_->GetField(k, field.put()), S_OK);
      field->SetMapIndex(k);
    }
    ASSERT_EQ(codec.bindFields(fields_.get()), S_OK);
  }
  IField* field(int32_t number) {
    int32_t size = 0;
    fields_->GetSize(&size);
    for (int32_t k = 0; k < size; ++k) {
      platform::com::ComPtr<IField> f;
      fields_->GetField(k, f.put());
      int32_t ref = 0;
      f->GetRefCon(&ref);
      if (ref == number) return f.get();  // the list keeps the object
    }
    return nullptr;
  }

  // Unpacks record (a buffer of exactly its size) and gets every field of the table, in table order.
  Texts unpackAll(RecordCodec& codec, const Bytes& record, uint8_t attributes = 0, int16_t category = 0,
                  int32_t* result = nullptr) {
    Bytes copy = record;
    SyncRecordInfo info;
    info.recordId = 42;
    info.attributes = attributes;
    info.category = category;
    info.buffer = copy.empty() ? nullptr : copy.data();
    info.bufferSize = static_cast<uint16_t>(copy.size());
    info.recordSize = static_cast<uint32_t>(copy.size());
    int32_t r = codec.unpack(info);
    if (result) *result = r;
    else EXPECT_EQ(r, 0);
    Texts out;
    for (const FieldEntry* e = codec.table(); e->label; ++e) {
      const char* text = nullptr;
      EXPECT_EQ(codec.get(e->number, field(e->number), &text), 0) << e->label;
      out[e->number] = text ? text : "";
    }
    return out;
  }
  // Resets the codec, sets the texts in table order (the engine record holds them too) and packs into a fresh
  // 12,000-byte buffer, or into reused: a record-info as a read left it (its buffer and size those of the
  // record read), which a modify packs into.
  Bytes packAll(RecordCodec& codec, const Texts& texts, SyncRecordInfo* infoOut = nullptr,
                const std::function<void()>& afterReset = {}, SyncRecordInfo* reused = nullptr) {
    engineRecord_.clear();
    for (const auto& [n, t] : texts) engineRecord_[codec.fieldName(n)] = t;
    codec.reset();
    if (afterReset) afterReset();
    for (const FieldEntry* e = codec.table(); e->label; ++e) {
      auto it = texts.find(e->number);
      if (it == texts.end()) continue;
      EXPECT_EQ(codec.set(e->number, field(e->number), it->second.c_str()), 0) << e->label;
    }
    Bytes buffer(12000, 0);
    SyncRecordInfo fresh;
    fresh.buffer = buffer.data();
    fresh.bufferSize = static_cast<uint16_t>(buffer.size());
    SyncRecordInfo& info = reused ? *reused : fresh;
    EXPECT_EQ(codec.pack(info), expectedPack_);
    if (infoOut) *infoOut = info;
    return Bytes(info.buffer, info.buffer + std::min<size_t>(info.recordSize, info.bufferSize));
  }

  // unpack -> get all (the texts of each row) -> reset -> set all -> pack gives the bytes back, both into a
  // fresh buffer and into the record-info the record was read into (its stale bytes and size left there).
  // carry runs between the unpack and the pack (what the repeat rules would move).
  void roundTrip(RecordCodec& codec, const std::vector<Golden>& rows, const std::function<void()>& carry = {}) {
    for (const Golden& row : rows) {
      SCOPED_TRACE(row.name);
      Texts got = unpackAll(codec, row.record, row.attributes, row.category);
      for (const auto& [n, text] : row.texts) EXPECT_EQ(got[n], text) << codec.fieldName(n);
      Bytes readBuffer(12000, 0xA5);
      std::copy(row.record.begin(), row.record.end(), readBuffer.begin());
      SyncRecordInfo read;
      read.recordId = 42;
      read.attributes = row.attributes;
      read.category = row.category;
      read.buffer = readBuffer.data();
      read.bufferSize = static_cast<uint16_t>(readBuffer.size());
      read.recordSize = static_cast<uint32_t>(row.record.size());
      for (SyncRecordInfo* reused : {static_cast<SyncRecordInfo*>(nullptr), &read}) {
        SCOPED_TRACE(reused ? "packed into the record-info read" : "packed into a fresh buffer");
        SyncRecordInfo info;
        Bytes packed = packAll(codec, got, &info, carry, reused);
        EXPECT_EQ(str(packed), str(row.repacked.empty() ? row.record : row.repacked));
        EXPECT_EQ(info.attributes, row.attributes);
        EXPECT_EQ(info.category, row.category);
      }
    }
  }

  // Every golden record cut at every length, each in a buffer of exactly that size: a clean result (0 or
  // 4018), and every field can still be read.
  void cutEverywhere(RecordCodec& codec, const Bytes& record) {
    for (size_t n = 0; n < record.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "cut at " << n);
      int32_t r = -1;
      unpackAll(codec, Bytes(record.begin(), record.begin() + static_cast<ptrdiff_t>(n)), 0, 0, &r);
      EXPECT_TRUE(r == 0 || r == kCodeRecordDamaged) << r;
    }
  }

  std::shared_ptr<cvengine::ServiceHub> hub_;
  platform::com::ComPtr<ILegacyErrorLog> log_;
  platform::module::Handle res_ = nullptr;
  CodecShared shared_;
  platform::com::ComPtr<IFieldList> fields_;
  std::map<std::string, std::string> engineRecord_;
  int32_t expectedPack_ = 0;  // what packAll's pack must answer
};

}  // namespace handheld::testing
