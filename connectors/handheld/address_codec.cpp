// File: connectors/handheld/address_codec.cpp
// Address records: phone labels (32 bits), contents flags (32 bits), company offset, then the texts of the set
// flags in flag order. Five phone positions carry the numbers of eight labelled slots; Work, Home, Fax, E-mail
// and Mobile fold their second and third numbers into labelled entries.
#include <cstdio>
#include <cstring>

#include "connectors/handheld/record_codec.h"
#include "cvutil/text_helpers.h"

namespace handheld {

namespace {
constexpr FieldEntry kAddressFields[] = {
    {"Last name", 1},      {"First name", 2},     {"Title", 3},          {"Company", 4},        {"Work", 5},
    {"Alternate Work", 6}, {"Assistant", 7},      {"Home", 8},           {"Alternate Home", 9}, {"Fax", 10},
    {"Home Fax", 11},      {"Alternate Fax", 12}, {"E-mail", 13},        {"E-mail 2", 14},      {"E-mail 3", 15},
    {"Mobile", 16},        {"Car", 17},           {"Main", 18},          {"Other", 19},         {"Pager", 20},
    {"Address", 21},       {"City", 22},          {"State", 23},         {"Zip Code", 24},      {"Country", 25},
    {"Custom 1", 26},      {"Custom 2", 27},      {"Custom 3", 28},      {"Custom 4", 29},      {"Note", 30},
    {"Category", 31},      {"Private", 32},       {"_PhoneType1", 33},   {"_PhoneType2", 34},   {"_PhoneType3", 35},
    {"_PhoneType4", 36},   {"_PhoneType5", 37},   {"_CategoryCode", 38}, {nullptr, 0}};

// The folded slots: their label, the field of the first number and those of the extra numbers (0 = none).
struct Fold {
  uint8_t label;
  int32_t first;
  int32_t extra[2];
};
constexpr Fold kFolds[5] = {{0, 5, {6, 7}}, {1, 8, {9, 0}}, {2, 10, {11, 12}}, {4, 13, {14, 15}}, {7, 16, {17, 0}}};
// The order in which slots take phone positions at pack.
constexpr uint8_t kSlotOrder[8] = {0, 1, 2, 4, 7, 5, 3, 6};
constexpr const char* kCrLf = "\r\n";

// The fold of field number (its first or an extra number), and which: -1 first, 0/1 the extra.
int foldOf(int32_t number, int& which) {
  for (int f = 0; f < 5; ++f) {
    if (kFolds[f].first == number) return which = -1, f;
    for (int x = 0; x < 2; ++x)
      if (kFolds[f].extra[x] == number && number != 0) return which = x, f;
  }
  return -1;
}

// Texts 3 and 21..29 by their index in the flag order (bits 8..17).
int textIndex(int32_t number) {
  if (number == 3) return 5;
  if (number >= 21 && number <= 25) return number - 21;
  if (number >= 26 && number <= 29) return 6 + (number - 26);
  return -1;
}
}  // namespace

AddressCodec::AddressCodec(CodecShared& shared) : RecordCodec(shared, kAddressFields, "address") {
  for (auto& f : folded_) f.SetSeparator(kCrLf);
  reset();
}

void AddressCodec::reset() {
  resetCommon();
  for (auto& n : names_) n.clear();
  for (auto& s : slots_) s.clear();
  for (auto& t : texts_) t.clear();
  for (int p = 0; p < 5; ++p) {
    assigned_[p] = -1;
    stored_[p] = static_cast<uint8_t>(p);
    folded_[p].SetText("");
    kept_[p] = {};
    foldedSet_[p] = false;
  }
}

int32_t AddressCodec::unpack(const SyncRecordInfo& info) {
  reset();
  if (!unpackCommon(info, true, true)) return 0;
  RecordReader in(info.buffer, std::min<size_t>(info.recordSize, info.bufferSize));
  uint32_t labels = 0, flags = 0;
  uint8_t companyOffset = 0;
  if (!in.u32(labels) || !in.u32(flags) || !in.u8(companyOffset)) return damaged(info, "the labels and flags");
  for (int p = 0; p < 5; ++p) stored_[p] = static_cast<uint8_t>((labels >> (4 * p)) & 0x0F);
  for (int bit = 0; bit <= 18; ++bit) {
    if (!(flags & (1u << bit))) continue;
    if (bit <= 2) {
      names_[bit] = in.text(255);
    } else if (bit <= 7) {
      std::string number = in.text(255);
      uint8_t label = stored_[bit - 3];
      if (label > 7) continue;  // no slot for it
      std::string& slot = slots_[label];
      size_t breaks = 0;
      for (size_t at = slot.find(kCrLf); at != std::string::npos; at = slot.find(kCrLf, at + 2)) ++breaks;
      if (breaks >= 2) continue;  // a slot holds three numbers: a fourth is dropped
      if (!slot.empty()) slot += kCrLf;
      slot = (slot + number).substr(0, 255);
    } else if (bit <= 17) {
      texts_[bit - 8] = in.text(255);
    } else {
      note_ = in.text(kNoteLimit);
    }
  }
  return 0;
}

int32_t AddressCodec::getField(int32_t number, IField*, std::string& out) {
  char buffer[16];
  int which = 0;
  int f = foldOf(number, which);
  if (number == 1 || number == 2 || number == 4) {
    out = names_[number == 4 ? 2 : number - 1];
    if (number == 2)
      for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    if (japanese_) {
      size_t at = out.find('\x01');
      if (at != std::string::npos) out[at] = ':';
    }
  } else if (f >= 0 && which < 0) {
    folded_[f].SetText(slots_[kFolds[f].label].c_str());
    // The extra numbers are labelled with their fields' engine names, as a set writes them.
    for (int x = 0; x < 2; ++x)
      kept_[f][x] = kFolds[f].extra[x] ? folded_[f].GetValue(engineName(kFolds[f].extra[x]).c_str()) : "";
    out = folded_[f].GetText();
  } else if (f >= 0) {
    out = kept_[f][which];
  } else if (number == 18 || number == 19 || number == 20) {
    out = slots_[number == 18 ? 5 : number == 19 ? 3 : 6];
  } else if (int t = textIndex(number); t >= 0) {
    out = texts_[t];
  } else if (number == 30) {
    out = note_;
  } else if (number == 31) {
    out = categoryName_;
  } else if (number == 32) {
    out = isPrivate_ ? "1" : "0";
  } else if (number >= 33 && number <= 37) {
    std::snprintf(buffer, sizeof buffer, "%u", stored_[number - 33]);
    out = buffer;
  } else if (number == 38) {
    std::snprintf(buffer, sizeof buffer, "%u", categoryByte_);
    out = buffer;
  }
  return 0;
}

int32_t AddressCodec::setField(int32_t number, IField*, std::string_view text) {
  if (text.empty()) {
    if (number == 31) return setCategory(text);
    return 0;  // an empty text changes nothing
  }
  int32_t result = 0;
  std::string value = cut(text, number == 31 ? 15 : number == 30 ? kNoteLimit : 255, result);
  int which = 0;
  int f = foldOf(number, which);
  if (number == 1 || number == 2 || number == 4) {
    if (japanese_) {
      size_t at = value.find(':');
      if (at != std::string::npos) value[at] = '\x01';
    }
    names_[number == 4 ? 2 : number - 1] = value;
  } else if (f >= 0 && which < 0) {
    folded_[f].SetText(value.c_str());
    slots_[kFolds[f].label] = value;
    foldedSet_[f] = true;
  } else if (f >= 0) {
    if (slots_[kFolds[f].label].empty() && !foldedSet_[f]) folded_[f].SetText("");
    folded_[f].SetValue(engineName(number).c_str(), value.c_str(), false);
    foldedSet_[f] = true;
  } else if (number == 18 || number == 19 || number == 20) {
    slots_[number == 18 ? 5 : number == 19 ? 3 : 6] = value;
  } else if (int t = textIndex(number); t >= 0) {
    texts_[t] = value;
  } else if (number == 30) {
    note_ = value;
  } else if (number == 31) {
    return setCategory(value);
  } else if (number == 32) {
    isPrivate_ = value == "1";
  } else if (number >= 33 && number <= 37) {
    stored_[number - 33] = static_cast<uint8_t>(std::clamp(cvutil::ParseDecimal(value.c_str()), 0, 15));
  } else if (number == 38) {
    categoryByte_ = static_cast<uint8_t>(std::clamp(cvutil::ParseDecimal(value.c_str()), 0, 255));
  }
  return result;
}

int32_t AddressCodec::pack(SyncRecordInfo& info) {
  for (int f = 0; f < 5; ++f) {
    if (!foldedSet_[f]) continue;
    // A folded text longer than a slot keeps its first 255 characters.
    slots_[kFolds[f].label] = std::string(folded_[f].GetText()).substr(0, 255);
  }
  packCommon(info, true);
  // Phone positions: a slot takes the first free position that had its label, else the first free one.
  assigned_.fill(-1);
  for (uint8_t label : kSlotOrder) {
    if (slots_[label].empty()) continue;
    int pos = -1;
    for (int p = 0; p < 5 && pos < 0; ++p)
      if (assigned_[p] < 0 && stored_[p] == label) pos = p;
    for (int p = 0; p < 5 && pos < 0; ++p)
      if (assigned_[p] < 0) pos = p;
    if (pos >= 0) assigned_[pos] = static_cast<int8_t>(label);
  }
  uint32_t labels = 0;
  for (int p = 0; p < 5; ++p)
    labels |= static_cast<uint32_t>(assigned_[p] >= 0 ? assigned_[p] : p) << (4 * p);

  // The company offset is one byte: last and first name give way so that it stays within 255 (reported as a
  // cut).
  int32_t result = 0;
  if (!names_[2].empty()) {
    auto distance = [&] {
      size_t d = 0;
      for (int i = 0; i < 2; ++i)
        if (!names_[i].empty()) d += names_[i].size() + 1;
      return d;
    };
    while (distance() + 1 > 255) {
      std::string& longer = names_[1].size() >= names_[0].size() ? names_[1] : names_[0];
      longer.pop_back();
      result = kCodeCut;
    }
  }

  RecordWriter out(info);
  out.u32(labels);
  out.u32(0);  // the contents flags, filled in below
  out.u8(0);   // the company offset
  uint32_t flags = 0;
  uint8_t companyOffset = 0;
  for (int bit = 0; bit <= 2; ++bit) {
    if (names_[bit].empty()) continue;
    if (bit == 2) companyOffset = static_cast<uint8_t>(1 + (out.size() - 9));
    flags |= 1u << bit;
    out.text(names_[bit]);
  }
  for (int p = 0; p < 5; ++p) {
    if (assigned_[p] < 0) continue;
    flags |= 1u << (3 + p);
    out.text(slots_[static_cast<size_t>(assigned_[p])]);
  }
  for (int t = 0; t < 10; ++t) {
    if (texts_[t].empty()) continue;
    flags |= 1u << (8 + t);
    out.text(texts_[t]);
  }
  if (!note_.empty()) {
    flags |= 1u << 18;
    out.text(note_);
  }
  for (int i = 0; i < 4; ++i) out.put(4 + static_cast<size_t>(i), static_cast<uint8_t>(flags >> (24 - 8 * i)));
  out.put(8, companyOffset);
  return out.overflowed() ? kCodeOutOfMemory : result;
}

}  // namespace handheld
