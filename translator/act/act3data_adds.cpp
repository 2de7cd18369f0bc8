// The journal of the contacts this translator adds.
#include "translator/act/act3data_adds.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/base/fs.h"
#include "platform/base/text.h"

namespace translator::act {

namespace {

// The journal holds a few lines per contact added since the engine last kept its history: bounded far above
// any real database, so a damaged or foreign file is never read whole into memory.
constexpr size_t kMaxJournalBytes = size_t{64} << 20;

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

std::string EntryLine(const std::string& database, const AddEntry& e) {
  return "a\t" + std::to_string(e.stamp) + "\t" + (e.held ? "h" : "-") + "\t" + Escape(database) + "\t" +
         Escape(e.uid) + "\t" + Escape(e.name) + "\t" + Escape(e.company) + "\n";
}

// The file's lines by database: each entry with its database, in the order written.
struct Parsed {
  std::vector<std::pair<std::string, AddEntry>> entries;
};

Parsed Parse(std::string_view text) {
  Parsed p;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::vector<std::string_view> f = Split(line);
    if (f.size() == 7 && f[0] == "a") {
      auto stamp = platform::text::parseInteger(f[1], 0, UINT32_MAX);
      if (!stamp) continue;
      AddEntry e;
      e.stamp = static_cast<uint32_t>(*stamp);
      e.held = f[2] == "h";
      e.uid = Unescape(f[4]);
      e.name = Unescape(f[5]);
      e.company = Unescape(f[6]);
      p.entries.emplace_back(Unescape(f[3]), std::move(e));
    } else if (f.size() == 3 && f[0] == "u") {
      const std::string database = Unescape(f[1]);
      for (auto it = p.entries.rbegin(); it != p.entries.rend(); ++it) {
        if (it->first != database) continue;
        if (it->second.uid.empty()) it->second.uid = Unescape(f[2]);
        break;
      }
    }
  }
  return p;
}

}  // namespace

// A contact journal of a host that names no pair is known by its database alone, as it always was.
AddJournal::AddJournal(const std::string& folder, const std::string& database, int32_t kind, const std::string& pair)
    : key_(kind == 3 && pair.empty() ? database : database + "\x1f" + std::to_string(kind) + "\x1f" + pair) {
  if (!folder.empty() && !database.empty()) {
    path_ = folder;
    if (path_.back() != '/' && path_.back() != '\\') path_ += '/';
    path_ += kFileName;
  }
}

platform::Result<std::vector<AddEntry>> AddJournal::Read() const {
  std::vector<AddEntry> out;
  if (!enabled() || !platform::fs::attributes(path_).exists) return out;
  ASSIGN_OR_RETURN(std::string text, platform::fs::readFile(path_, kMaxJournalBytes));
  for (auto& [database, entry] : Parse(text).entries) {
    if (database == key_) out.push_back(std::move(entry));
  }
  return out;
}

platform::Result<void> AddJournal::Rewrite(const std::vector<AddEntry>& entries) {
  if (!enabled()) return platform::success();
  std::string text;
  if (platform::fs::attributes(path_).exists) {
    ASSIGN_OR_RETURN(std::string old, platform::fs::readFile(path_, kMaxJournalBytes));
    for (const auto& [database, entry] : Parse(old).entries) {
      if (database != key_) text += EntryLine(database, entry);
    }
  } else if (entries.empty()) {
    return platform::success();
  }
  for (const AddEntry& e : entries) text += EntryLine(key_, e);
  if (text.empty()) return platform::fs::deleteFile(path_);
  if (!platform::fs::attributes(path_).exists) {
    ASSIGN_OR_RETURN(std::string made, platform::fs::createTempFile(path_.substr(0, path_.rfind('/')), "cva"));
    RETURN_IF_ERROR(platform::fs::moveFile(made, path_));
  }
  return platform::fs::writeFile(path_, text);
}

platform::Result<void> AddJournal::Append(const std::string& line) {
  if (!enabled()) return platform::success();
  // Opened for each line (another pass may have replaced the file since), and the line goes to the file at
  // once: a process ended after this call leaves it there. The file is made only when the open finds none (a
  // look before each open cost every add its path walked once more).
  auto open = [&] {
    return platform::fs::File::open(path_, platform::fs::Access::Write, platform::fs::Disposition::OpenExisting,
                                    platform::fs::Share::ReadWrite);
  };
  auto opened = open();
  if (!opened && !platform::fs::attributes(path_).exists) {
    // Created private: the entries name people.
    ASSIGN_OR_RETURN(std::string made, platform::fs::createTempFile(path_.substr(0, path_.rfind('/')), "cva"));
    RETURN_IF_ERROR(platform::fs::moveFile(made, path_));
    opened = open();
  }
  ASSIGN_OR_RETURN(auto file, std::move(opened));
  RETURN_IF_ERROR(file.seek(0, platform::fs::Origin::End));
  ASSIGN_OR_RETURN(size_t written, file.write(line));
  if (written != line.size()) return platform::Error(platform::errc::kWriteFault, "cannot append to '" + path_ + "'");
  return platform::success();
}

platform::Result<void> AddJournal::Intent(const AddEntry& entry) { return Append(EntryLine(key_, entry)); }

platform::Result<void> AddJournal::Made(const std::string& uid) {
  return Append("u\t" + Escape(key_) + "\t" + Escape(uid) + "\n");
}

ExportLog::ExportLog(const std::string& folder, std::string database, int32_t kind, const std::string& pair)
    : key_(Escape(database) + "\t" + std::to_string(kind)), pair_(Escape(pair)) {
  if (!folder.empty() && !database.empty()) {
    path_ = folder;
    if (path_.back() != '/' && path_.back() != '\\') path_ += '/';
    path_ += kFileName;
  }
}

std::vector<ExportLog::Start> ExportLog::Mine(std::string* others) const {
  std::vector<Start> out;
  if (path_.empty() || !platform::fs::attributes(path_).exists) return out;
  auto text = platform::fs::readFile(path_, kMaxJournalBytes);
  if (!text) return out;  // unreadable: no export known, every record is read
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::vector<std::string_view> f = Split(line);
    // A line without a fifth field is of a host that named no pair.
    if (f.size() != 4 && f.size() != 5) continue;
    if (std::string(f[0]) + "\t" + std::string(f[1]) != key_ || (f.size() == 5 ? f[4] : std::string_view()) != pair_) {
      if (others) *others += std::string(line) + "\n";
      continue;
    }
    auto utc = platform::text::parseInteger(f[2], 0, INT64_MAX);
    auto stamp = platform::text::parseInteger(f[3], 0, UINT32_MAX);
    if (utc && stamp) out.push_back({*utc, static_cast<uint32_t>(*stamp)});
  }
  return out;
}

std::optional<uint32_t> ExportLog::SinceOf(int32_t engineStamp) const {
  if (engineStamp <= 0) return 0;
  constexpr int64_t kEpoch2000 = 946684800;
  const int64_t committed = int64_t{engineStamp} + kEpoch2000;
  const std::vector<Start> starts = Mine(nullptr);
  if (starts.empty()) return std::nullopt;
  int64_t latest = -1;
  uint32_t since = 0;
  for (const Start& s : starts) {
    if (s.utc <= committed && s.utc >= latest) {
      latest = s.utc;
      since = s.stamp;
    }
  }
  return since;
}

platform::Result<void> ExportLog::Began(int64_t utc, uint32_t changeStamp) {
  if (path_.empty()) return platform::success();
  std::string text;
  std::vector<Start> mine = Mine(&text);
  mine.push_back({utc, changeStamp});
  if (mine.size() > kKept) mine.erase(mine.begin(), mine.end() - kKept);
  for (const Start& s : mine) {
    text += key_ + "\t" + std::to_string(s.utc) + "\t" + std::to_string(s.stamp) + (pair_.empty() ? "" : "\t" + pair_) +
            "\n";
  }
  // The new contents go to a private file of their own that replaces the log at once (a reader sees the old
  // starts or the new ones). The starts are a hint, not data: one lost with the machine (never with the
  // process) only makes the next export compare with an older start, or with none, and read more records in
  // full again. So the log is not forced to the disk: that wait was the largest fixed cost of a run.
  ASSIGN_OR_RETURN(std::string made, platform::fs::createTempFile(path_.substr(0, path_.rfind('/')), "cvr"));
  auto written = [&]() -> platform::Result<void> {
    ASSIGN_OR_RETURN(auto file, platform::fs::File::open(made, platform::fs::Access::Write,
                                                         platform::fs::Disposition::TruncateExisting));
    // A short write is followed by one that reports why.
    for (std::string_view rest = text; !rest.empty();) {
      ASSIGN_OR_RETURN(size_t n, file.write(rest));
      rest.remove_prefix(n);
    }
    return platform::success();
  }();
  if (written && std::rename(made.c_str(), path_.c_str()) != 0) {
    written = platform::Error(platform::errc::kWriteFault, "cannot replace '" + path_ + "': " + std::strerror(errno));
  }
  if (!written) {
    (void)platform::fs::deleteFile(made);
    return written.error();
  }
  return platform::success();
}

}  // namespace translator::act
