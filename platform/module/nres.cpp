// The NRES container codec and the ELF section reader.
#include "platform/module/nres.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "platform/base/text.h"

namespace platform::res {
namespace {

// A bounds-checked little-endian reader over a byte range.
class Reader {
 public:
  // The view is not owned: the bytes must outlive the Reader. The label starts every error it
  // gives.
  Reader(std::string_view bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}

  // Gives width bytes at offset as an unsigned little-endian number; width is at most 8. The check
  // never forms offset + width, so a huge offset cannot wrap past it: with 16 bytes, read(12, 4)
  // succeeds and read(14, 4) fails with "needs 4 bytes at offset 14, has 16".
  Result<uint64_t> read(size_t offset, size_t width) const {
    if (offset > bytes_.size() || bytes_.size() - offset < width) {
      return Error(errc::kBadFormat, what_ + ": needs " + std::to_string(width) + " bytes at offset " +
                                         std::to_string(offset) + ", has " + std::to_string(bytes_.size()));
    }
    uint64_t v = 0;
    // Byte i lands at bits 8*i, so the bytes 01 02 read as 0x0201 = 513.
    for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(bytes_[offset + i])) << (8 * i);
    return v;
  }

 private:
  std::string_view bytes_;
  std::string what_;
};

// Appends v low byte first, keeping only the lowest width bytes.
void putLe(std::string& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// Overwrites bytes already in out, so out must hold at least at + width bytes.
void setLe(std::string& out, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out[at + i] = char((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::kBitmap: return "BITMAP";
    case Kind::kIcon: return "ICON";
    case Kind::kDialog: return "DIALOG";
    case Kind::kString: return "STRING";
    case Kind::kRcdata: return "RCDATA";
    case Kind::kMessage: return "MESSAGE";
    case Kind::kVersion: return "VERSION";
    case Kind::kRegistry: return "REGISTRY";
    case Kind::kTypelib: return "TYPELIB";
  }
  // Numbers outside the switch fall through to here: Kind 7 gives "KIND7".
  return "KIND" + std::to_string(static_cast<unsigned>(kind));
}

Result<std::string> encodeContainer(const std::vector<Entry>& entries) {
  // Summed in 64 bits so that large inputs cannot wrap before the limit check. One entry named
  // "AB" with 3 data bytes gives 16 + 24 + 2 + 3 = 45.
  uint64_t total = kContainerHeaderSize + uint64_t(entries.size()) * kContainerEntrySize;
  for (const auto& e : entries) total += e.name.size() + e.data.size();
  if (total > kMaxContainerSize) {
    return Error(errc::kBadParameter, "resource container: " + std::to_string(total) + " bytes exceed the limit of " +
                                          std::to_string(kMaxContainerSize));
  }
  std::string out = "NRES";
  putLe(out, kContainerVersion, 2);
  putLe(out, 0, 2);
  putLe(out, entries.size(), 4);
  putLe(out, total, 4);
  size_t table = out.size();
  // The entry table is zero-filled first so that names and data can be appended after it; each row
  // is filled in once the offsets of its name and data are known.
  out.resize(table + entries.size() * kContainerEntrySize);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    size_t at = table + i * kContainerEntrySize;
    setLe(out, at, static_cast<uint16_t>(e.kind), 2);
    setLe(out, at + 2, e.language, 2);
    // A named entry stores id 0 and the name's offset, which is out's size before the name is
    // appended. A numbered entry stores offset 0 and length 0. In the example, the row sits at 16,
    // the name at 40 and the data at 42.
    setLe(out, at + 4, e.name.empty() ? e.id : 0, 4);
    setLe(out, at + 8, e.name.empty() ? 0 : out.size(), 4);
    setLe(out, at + 12, e.name.size(), 4);
    out += e.name;
    setLe(out, at + 16, out.size(), 4);
    setLe(out, at + 20, e.data.size(), 4);
    out += e.data;
  }
  return out;
}

Result<std::vector<Entry>> decodeContainer(std::string_view bytes) {
  Reader head(bytes, "resource container header");
  if (bytes.size() < kContainerHeaderSize || bytes.substr(0, 4) != "NRES") {
    return Error(errc::kBadFormat, "resource container: no \"NRES\" header");
  }
  ASSIGN_OR_RETURN(uint64_t version, head.read(4, 2));
  if (version != kContainerVersion) {
    return Error(errc::kBadFormat, "resource container: format version " + std::to_string(version) +
                                       ", this reader knows " + std::to_string(kContainerVersion));
  }
  ASSIGN_OR_RETURN(uint64_t count, head.read(8, 4));
  ASSIGN_OR_RETURN(uint64_t total, head.read(12, 4));
  // Bytes past total are ignored, because a section may be padded beyond the container.
  if (total > bytes.size() || total < kContainerHeaderSize) {
    return Error(errc::kBadFormat, "resource container: declared size " + std::to_string(total) + " but " +
                                       std::to_string(bytes.size()) + " bytes are present");
  }
  std::string_view body = bytes.substr(0, total);
  // Checked by division so that a huge count cannot overflow count * 24. For total 45, (45 - 16) /
  // 24 = 1, so a count of 2 is refused.
  if (count > (total - kContainerHeaderSize) / kContainerEntrySize) {
    return Error(errc::kBadFormat, "resource container: " + std::to_string(count) + " entries do not fit in " +
                                       std::to_string(total) + " bytes");
  }
  std::vector<Entry> out;
  out.reserve(count);
  std::set<std::tuple<uint16_t, uint16_t, uint32_t, std::string>> seen;
  for (uint64_t i = 0; i < count; ++i) {
    std::string what = "resource container: entry " + std::to_string(i);
    // Reads go through the body cut at total, so no field can reach into padding.
    Reader r(body, what);
    size_t at = kContainerHeaderSize + i * kContainerEntrySize;
    ASSIGN_OR_RETURN(uint64_t kind, r.read(at, 2));
    ASSIGN_OR_RETURN(uint64_t language, r.read(at + 2, 2));
    ASSIGN_OR_RETURN(uint64_t id, r.read(at + 4, 4));
    ASSIGN_OR_RETURN(uint64_t nameOffset, r.read(at + 8, 4));
    ASSIGN_OR_RETURN(uint64_t nameLength, r.read(at + 12, 4));
    ASSIGN_OR_RETURN(uint64_t dataOffset, r.read(at + 16, 4));
    ASSIGN_OR_RETURN(uint64_t dataSize, r.read(at + 20, 4));
    // Uses the same wrap-free form as Reader::read, against the declared total.
    auto check = [&](const char* field, uint64_t offset, uint64_t size) -> Result<void> {
      if (offset > total || total - offset < size) {
        return Error(errc::kBadFormat, what + ": " + field + " (offset " + std::to_string(offset) + ", size " +
                                           std::to_string(size) + ") runs past the end (" + std::to_string(total) +
                                           " bytes)");
      }
      return success();
    };
    RETURN_IF_ERROR(check("name", nameOffset, nameLength));
    RETURN_IF_ERROR(check("data", dataOffset, dataSize));
    Entry e;
    e.kind = static_cast<Kind>(kind);
    e.language = static_cast<uint16_t>(language);
    e.name = std::string(body.substr(nameOffset, nameLength));
    // Forced to 0 for named entries, as encodeContainer writes them, so that the duplicate key
    // stays consistent.
    e.id = e.name.empty() ? static_cast<uint32_t>(id) : 0;
    e.data = std::string(body.substr(dataOffset, dataSize));
    // The key upper-cases the name, so "icon" and "ICON" collide. The raw kind number is used, so
    // unknown kinds are compared too. The first duplicate fails the whole decode.
    if (!seen.emplace(static_cast<uint16_t>(kind), e.language, e.id, text::toUpperAscii(e.name)).second) {
      return Error(errc::kBadFormat, what + ": " + kindName(e.kind) + " " +
                                         (e.name.empty() ? std::to_string(e.id) : "\"" + e.name + "\"") +
                                         " appears twice for language " + std::to_string(e.language));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> readElfSection(const ReadAt& readAt, uint64_t fileSize, std::string_view section) {
  constexpr size_t kHeaderSize = 64;
  constexpr size_t kSectionHeaderSize = 64;
  constexpr uint32_t kNoBits = 8;
  // Bounds the range by fileSize, then requires readAt to return every byte asked for; fewer bytes
  // give kReadFault rather than kBadFormat.
  auto readExact = [&](uint64_t offset, uint64_t length, const std::string& what) -> Result<std::string> {
    if (offset > fileSize || fileSize - offset < length) {
      return Error(errc::kBadFormat, "ELF file: " + what + " (offset " + std::to_string(offset) + ", size " +
                                         std::to_string(length) + ") lies outside the file (" +
                                         std::to_string(fileSize) + " bytes)");
    }
    ASSIGN_OR_RETURN(std::string bytes, readAt(offset, static_cast<size_t>(length)));
    if (bytes.size() != length) {
      return Error(errc::kReadFault, "ELF file: " + what + ": short read");
    }
    return bytes;
  };
  // Asks for at most fileSize bytes, so a file shorter than 64 bytes gives "not an ELF file"
  // instead of a bounds error.
  ASSIGN_OR_RETURN(std::string header, readExact(0, std::min<uint64_t>(kHeaderSize, fileSize), "header"));
  if (header.size() < kHeaderSize || header.compare(0, 4, "\x7f" "ELF") != 0) {
    return Error(errc::kBadFormat, "not an ELF file");
  }
  // ELF identification: byte 4 is the class (2 = 64-bit) and byte 5 the data encoding (1 =
  // little-endian).
  if (header[4] != 2 || header[5] != 1) {
    return Error(errc::kBadFormat, "not a 64-bit little-endian ELF file");
  }
  Reader h(header, "ELF header");
  // ELF64 header fields: e_shoff, e_shentsize, e_shnum and e_shstrndx.
  ASSIGN_OR_RETURN(uint64_t shoff, h.read(0x28, 8));
  ASSIGN_OR_RETURN(uint64_t shentsize, h.read(0x3A, 2));
  ASSIGN_OR_RETURN(uint64_t shnum, h.read(0x3C, 2));
  ASSIGN_OR_RETURN(uint64_t shstrndx, h.read(0x3E, 2));
  // A file without section headers is treated like one lacking the section.
  if (shoff == 0) return std::string();
  if (shoff > fileSize) {
    return Error(errc::kBadFormat, "ELF file: section headers at offset " + std::to_string(shoff) +
                                       " lie outside the file (" + std::to_string(fileSize) + " bytes)");
  }
  if (shentsize < kSectionHeaderSize) {
    return Error(errc::kBadFormat, "ELF file: section header size " + std::to_string(shentsize) + " is too small");
  }
  // The section headers are read in one piece once their count is known (a read of each would take a call each).
  std::string headers;
  auto sectionHeader = [&](uint64_t index) -> Result<std::string> {
    // Once the table is loaded, headers are cut from it. index < shnum and shentsize >= 64 keep
    // each slice inside tableSize.
    if (!headers.empty()) return headers.substr(index * shentsize, kSectionHeaderSize);
    return readExact(shoff + index * shentsize, kSectionHeaderSize, "section header " + std::to_string(index));
  };
  // In ELF extended numbering, a count of 0 moves the real count into sh_size of header 0 (at
  // 0x20), and index 0xFFFF moves the real index into its sh_link (at 0x28).
  if (shnum == 0 || shstrndx == 0xFFFF) {
    // Extended numbering: the real values sit in section header 0.
    ASSIGN_OR_RETURN(std::string zero, sectionHeader(0));
    Reader z(zero, "section header 0");
    if (shnum == 0) {
      ASSIGN_OR_RETURN(shnum, z.read(0x20, 8));
    }
    if (shstrndx == 0xFFFF) {
      ASSIGN_OR_RETURN(shstrndx, z.read(0x28, 4));
    }
  }
  // Also refuses shnum 0, since any shstrndx is then >= shnum; this keeps shnum - 1 below from
  // wrapping.
  if (shnum > (fileSize / kSectionHeaderSize) || shstrndx >= shnum) {
    return Error(errc::kBadFormat, "ELF file: " + std::to_string(shnum) + " sections with names in section " +
                                       std::to_string(shstrndx) + " do not fit the file");
  }
  // Only the last header's first 64 bytes are needed, not a full entry. Three headers of 64 bytes
  // need 2*64 + 64 = 192 bytes.
  const uint64_t tableSize = (shnum - 1) * shentsize + kSectionHeaderSize;
  if (tableSize > (1u << 24)) return Error(errc::kBadFormat, "ELF file: section header table is too large");
  ASSIGN_OR_RETURN(headers, readExact(shoff, tableSize, "section headers"));
  ASSIGN_OR_RETURN(std::string names, sectionHeader(shstrndx));
  Reader n(names, "section name table header");
  // sh_offset and sh_size of the section holding the names.
  ASSIGN_OR_RETURN(uint64_t namesOffset, n.read(0x18, 8));
  ASSIGN_OR_RETURN(uint64_t namesSize, n.read(0x20, 8));
  if (namesSize > (1u << 24)) return Error(errc::kBadFormat, "ELF file: section name table is too large");
  ASSIGN_OR_RETURN(std::string nameTable, readExact(namesOffset, namesSize, "section name table"));
  // Starts at 1 because header 0 is ELF's null section. A name offset outside the table, or a name
  // without a terminating NUL, skips that header. The first match wins.
  for (uint64_t i = 1; i < shnum; ++i) {
    ASSIGN_OR_RETURN(std::string sh, sectionHeader(i));
    Reader s(sh, "section header " + std::to_string(i));
    ASSIGN_OR_RETURN(uint64_t nameAt, s.read(0, 4));
    if (nameAt >= nameTable.size()) continue;
    size_t end = nameTable.find('\0', nameAt);
    if (end == std::string::npos) continue;
    if (std::string_view(nameTable).substr(nameAt, end - nameAt) != section) continue;
    ASSIGN_OR_RETURN(uint64_t type, s.read(4, 4));
    ASSIGN_OR_RETURN(uint64_t offset, s.read(0x18, 8));
    ASSIGN_OR_RETURN(uint64_t size, s.read(0x20, 8));
    // A SHT_NOBITS section takes no file bytes, so it gives an empty result before the size limit
    // is applied.
    if (type == kNoBits) return std::string();
    if (size > kMaxContainerSize) {
      return Error(errc::kBadFormat, "ELF file: section " + std::string(section) + " of " + std::to_string(size) +
                                         " bytes exceeds the limit of " + std::to_string(kMaxContainerSize));
    }
    return readExact(offset, size, "section " + std::string(section));
  }
  return std::string();
}

Result<std::vector<Entry>> readResources(const ReadAt& readAt, uint64_t fileSize) {
  // A file shorter than 4 bytes yields a short magic and goes to the ELF path, which reports "not
  // an ELF file".
  ASSIGN_OR_RETURN(std::string magic, readAt(0, std::min<uint64_t>(4, fileSize)));
  if (magic == "NRES") {
    if (fileSize > kMaxContainerSize) {
      return Error(errc::kBadFormat, "resource container of " + std::to_string(fileSize) + " bytes exceeds the limit");
    }
    // A bare container is read whole, within the limit, and decoded from its first byte.
    ASSIGN_OR_RETURN(std::string all, readAt(0, static_cast<size_t>(fileSize)));
    return decodeContainer(all);
  }
  ASSIGN_OR_RETURN(std::string section, readElfSection(readAt, fileSize, ".nimbo_res"));
  // An ELF file without the section, or with an empty or NOBITS one, has no resources rather than
  // an error.
  if (section.empty()) return std::vector<Entry>{};
  return decodeContainer(section);
}

}  // namespace platform::res
