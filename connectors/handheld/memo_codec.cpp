// File: connectors/handheld/memo_codec.cpp
// Memo records: one text; its first line is the title.
#include <cstdio>

#include "connectors/handheld/record_codec.h"
#include "cvutil/text_helpers.h"

namespace handheld {

namespace {
constexpr FieldEntry kMemoFields[] = {{"Memo Title", 1}, {"Memo Body", 2},     {"Category", 3},
                                      {"Private", 4},    {"_CategoryCode", 5}, {nullptr, 0}};
}  // namespace

MemoCodec::MemoCodec(CodecShared& shared) : RecordCodec(shared, kMemoFields, "memo") {}

void MemoCodec::reset() {
  resetCommon();
  title_.clear();
}

int32_t MemoCodec::unpack(const SyncRecordInfo& info) {
  reset();
  if (!unpackCommon(info, true, true)) return 0;
  RecordReader in(info.buffer, std::min<size_t>(info.recordSize, info.bufferSize));
  // The body field reads the whole memo, its title line included: the table gives it the map code of a whole
  // note, which a peer (the online service's note, say) keeps as one text. Were the title line left out, a memo
  // carried to such a peer would lose its first line there.
  note_ = in.text(kNoteLimit);
  size_t lf = note_.find('\n');
  title_ = lf != std::string::npos && lf < 256 ? note_.substr(0, std::min<size_t>(lf, 255)) : note_.substr(0, 255);
  return 0;
}

int32_t MemoCodec::getField(int32_t number, IField*, std::string& out) {
  char buffer[16];
  switch (number) {
    case 1: out = title_; break;
    case 2: out = note_; break;
    case 3: out = categoryName_; break;
    case 4: out = isPrivate_ ? "1" : "0"; break;
    case 5: std::snprintf(buffer, sizeof buffer, "%u", categoryByte_); out = buffer; break;
  }
  return 0;
}

int32_t MemoCodec::setField(int32_t number, IField*, std::string_view text) {
  int32_t result = 0;
  switch (number) {
    case 1: title_ = cut(text, 255, result); break;
    case 2: note_ = cut(text, kNoteBudget, result); break;
    case 3: return setCategory(text);
    case 4: isPrivate_ = text == "1"; break;
    case 5: categoryByte_ = static_cast<uint8_t>(std::clamp(cvutil::ParseDecimal(std::string(text).c_str()), 0, 255)); break;
  }
  return result;
}

int32_t MemoCodec::pack(SyncRecordInfo& info) {
  packCommon(info, true);
  // The body alone when it already carries the title as its first line (or is the title, or begins with a title
  // cut to its 255 characters, as a memo read back does); the title alone when there is no body; else title, line
  // feed and body. A body that merely starts with the title's text keeps its title line.
  std::string memo;
  const bool startsWithTitle = note_.compare(0, title_.size(), title_) == 0;
  const bool bodyHasTitle =
      startsWithTitle && (note_.size() == title_.size() || note_[title_.size()] == '\n' ||
                          note_[title_.size()] == '\r' || title_.size() >= 255);
  if (title_.empty() || bodyHasTitle) memo = note_;
  else if (note_.empty()) memo = title_;
  else memo = title_ + "\n" + note_;
  RecordWriter out(info);
  out.text(std::string_view(memo).substr(0, kNoteBudget));
  return out.overflowed() ? kCodeOutOfMemory : 0;
}

}  // namespace handheld
