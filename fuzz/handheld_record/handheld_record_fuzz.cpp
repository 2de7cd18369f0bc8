// Feeds arbitrary records from the handheld to the record codec. The first byte chooses the database (date
// book, address book, to-do, memo, expense, mail: its recipients go through the address scanners and
// parser both ways; category 3 is the deleted-mail marker's), the second the record's attributes and the third its category;
// the rest is the record, in a buffer of exactly its size. Each record is unpacked, every field read, set
// back and packed again: nothing may read past the record or write past the record buffer, a packed
// record unpacks again without a failure, and packing into the record-info the record was read into (as a
// modify does, its size and bytes still there) gives the same bytes as packing into a fresh buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/handheld/mail_codec.h"
#include "connectors/handheld/record_codec.h"

namespace {

std::unique_ptr<handheld::RecordCodec> codecFor(uint8_t which, handheld::CodecShared& shared) {
  switch (which % 6) {
    case 0: return std::make_unique<handheld::DateBookCodec>(shared);
    case 1: return std::make_unique<handheld::AddressCodec>(shared);
    case 2: return std::make_unique<handheld::TodoCodec>(shared);
    case 3: return std::make_unique<handheld::MemoCodec>(shared);
    case 4: return std::make_unique<handheld::ExpenseCodec>(shared);
    default: {
      auto mail = std::make_unique<handheld::MailCodec>(shared);
      mail->setDeletedMarker("Deleted");
      mail->selectFolder(which / 6 % 20);  // folders past 15 included
      return mail;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + 12000) return 0;
  handheld::CodecShared shared;
  const char* names[] = {"Unfiled", "Business", "Personal", "Deleted"};
  for (int i = 0; i < 4; ++i) {
    std::memcpy(shared.categories.bytes + 2 + 16 * i, names[i], std::strlen(names[i]));
    shared.categories.bytes[258 + i] = static_cast<uint8_t>(i);
  }
  std::map<std::string, std::string> engine;
  shared.engineValue = [&](const char* label) { return engine[label]; };
  shared.today = [] { return 46000; };
  auto codec = codecFor(data[0], shared);

  std::vector<uint8_t> record(data + 3, data + size);
  SyncRecordInfo info;
  info.attributes = data[1];
  info.category = static_cast<int16_t>(static_cast<int8_t>(data[2]));
  info.buffer = record.empty() ? nullptr : record.data();
  info.bufferSize = static_cast<uint16_t>(record.size());
  info.recordSize = static_cast<uint32_t>(record.size());
  int32_t r = codec->unpack(info);
  if (r != 0 && r != handheld::kCodeRecordDamaged) __builtin_trap();

  std::map<int32_t, std::string> texts;
  for (const handheld::FieldEntry* e = codec->table(); e->label; ++e) {
    const char* text = nullptr;
    if (codec->get(e->number, nullptr, &text) != 0 || text == nullptr) __builtin_trap();
    texts[e->number] = text;
    engine[e->label] = text;
  }
  const auto setAll = [&] {
    codec->reset();
    for (const handheld::FieldEntry* e = codec->table(); e->label; ++e)
      codec->set(e->number, nullptr, texts[e->number].c_str());
  };
  setAll();
  std::vector<uint8_t> packed(12000);
  SyncRecordInfo out;
  out.buffer = packed.data();
  out.bufferSize = static_cast<uint16_t>(packed.size());
  const int32_t packed1 = codec->pack(out);
  if ((packed1 != 0 && packed1 != handheld::kCodeCut) || out.recordSize > out.bufferSize) __builtin_trap();

  std::vector<uint8_t> reusedBuffer(12000, 0xA5);
  std::copy(record.begin(), record.end(), reusedBuffer.begin());
  SyncRecordInfo reused = info;
  reused.buffer = reusedBuffer.data();
  reused.bufferSize = static_cast<uint16_t>(reusedBuffer.size());
  reused.recordSize = static_cast<uint32_t>(record.size());
  setAll();
  if (codec->pack(reused) != packed1 || reused.recordSize != out.recordSize ||
      std::memcmp(reusedBuffer.data(), packed.data(), out.recordSize) != 0)
    __builtin_trap();

  // What the codec packs, it reads back.
  packed.resize(out.recordSize);
  out.buffer = packed.data();
  out.bufferSize = static_cast<uint16_t>(packed.size());
  out.attributes = 0;
  if (codec->unpack(out) != 0) __builtin_trap();
  return 0;
}
