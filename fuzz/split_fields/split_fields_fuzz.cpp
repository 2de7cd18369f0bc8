// Split fields keep their parts in place: bytes 0 and 1 pick the separators of a three-part field, the rest are
// its three values (cut at NUL bytes, cleaned of the bytes a value of that field cannot hold). The parts are
// joined through the field map into one value, that value is read back as the whole field of the other side and
// cut into parts again: each part must come back in its own place, an empty one included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "translator/runtime/descriptions.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/test_fields.h"

namespace {

using translator::FieldDescription;

constexpr uint8_t kDelimiter = 7, kTerminator = 8;
constexpr int16_t kSeparators[] = {',', 'x', ';', ' ', 31, '/'};

FieldDescription Entry(const char* name, int16_t part, int16_t separator) {
  FieldDescription d = translator::test_fields::Entry(name);
  d.part = part;
  d.separator = separator;
  return d;
}

// A value the cut can give back: none of the separators in use, no NUL, delimiter, terminator or line separator,
// no blank at either end (blanks after a separator belong to it); no blank at all when a blank separates.
std::string Clean(std::string v, int16_t s1, int16_t s2) {
  std::string out;
  for (char c : v) {
    const int16_t u = static_cast<unsigned char>(c);
    if (u == 0 || u == kDelimiter || u == kTerminator || u == 31 || u == s1 || u == s2) continue;
    if (c == ' ' && (s1 == ' ' || s2 == ' ')) continue;
    out += c;
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

struct Session {
  std::vector<FieldDescription> a, b;
  translator::EngineDescriptionBlock block;
  translator::TranslatorEnv env;
  translator::RecordSet set;
  std::vector<uint8_t> image;

  // Side A, the record: P1..P3 and the three parts of "Whole". Side B, the translator's: "Joined" made of
  // P1..P3, and Q1..Q3 taken from the parts of "Whole".
  Session(int16_t s1, int16_t s2) {
    a = {Entry("P1", 1, 0), Entry("P2", 1, 0), Entry("P3", 1, 0), Entry("Whole", 1, s1), Entry("Whole", 2, s2),
         Entry("Whole", 3, 0)};
    b = {Entry("Joined", 1, s1), Entry("Joined", 2, s2), Entry("Joined", 3, 0), Entry("Q1", 1, 0),
         Entry("Q2", 1, 0), Entry("Q3", 1, 0)};
    for (int16_t i = 0; i < 3; ++i) {
      b[size_t(i)].partner = i;
      a[size_t(i)].partner = i;
      b[size_t(i) + 3].partner = static_cast<int16_t>(i + 3);
      a[size_t(i) + 3].partner = static_cast<int16_t>(i + 3);
    }
    block.entriesA = a.data();
    block.entriesB = b.data();
    block.fieldCountA = static_cast<int16_t>(a.size());
    block.fieldCountB = static_cast<int16_t>(b.size());
    for (int16_t i = 0; i < block.fieldCountA; ++i) translator::InsertInChain(block.entriesA, block.chainHeadA, i);
    for (int16_t i = 0; i < block.fieldCountB; ++i) translator::InsertInChain(block.entriesB, block.chainHeadB, i);
    env.contextVersion = 30;
    env.engineDescriptions = &block;
    env.sessionKind = 0;
    env.fieldListFromSideA = 0;
    for (int i = 0; i < 256; ++i) env.charForward[size_t(i)] = env.charReverse[size_t(i)] = static_cast<uint8_t>(i);
    if (translator::LoadDescriptions(env) != 0) std::abort();
    set.delimiter = kDelimiter;
    set.terminator = kTerminator;
    for (const char* name : {"P1", "P2", "P3", "Whole"}) {
      translator::InterfaceFieldRow row;
      row.name = name;
      set.rows.push_back(row);
    }
    env.interfaceRecordSet = &set;
  }
  ~Session() { translator::ReleaseDescriptions(env); }

  void Record(const std::vector<std::string>& values) {
    image.clear();
    for (const std::string& v : values) {
      image.insert(image.end(), v.begin(), v.end());
      image.push_back(kDelimiter);
    }
    image.push_back(kTerminator);
    env.interfaceBuffer = image.data();
    env.interfaceImageLength = static_cast<uint32_t>(image.size());
  }
  // The field's value without the character map ("" when it has none); aborts on any other failure.
  std::string Get(const char* name) {
    std::vector<char> buffer(2048, '\0');
    int32_t length = 2000;
    const int32_t r = translator::FldGet(env, name, 'Y', buffer.data(), length);
    if (r == translator::kFieldNoValue) return {};
    if (r != 0) std::abort();
    return std::string(buffer.data(), size_t(length));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int16_t s1 = kSeparators[data[0] % std::size(kSeparators)];
  const int16_t s2 = kSeparators[data[1] % std::size(kSeparators)];
  std::vector<std::string> parts(3);
  size_t part = 0;
  for (size_t i = 2; i < size && i < 2 + 600; ++i) {
    if (data[i] == 0) {
      if (++part == 3) break;
      continue;
    }
    parts[part] += static_cast<char>(data[i]);
  }
  for (std::string& p : parts) p = Clean(p, s1, s2);

  Session session(s1, s2);
  session.Record({parts[0], parts[1], parts[2], ""});
  const std::string joined = session.Get("Joined");
  session.Record({"", "", "", joined});
  const char* back[] = {"Q1", "Q2", "Q3"};
  for (size_t i = 0; i < 3; ++i) {
    if (session.Get(back[i]) != parts[i]) std::abort();
  }
  return 0;
}
