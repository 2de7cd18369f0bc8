// The test translator's text store.
#include "testing/translator/text_store.h"

#include <string_view>

#include "platform/base/fs.h"

namespace testing_translator {

// A missing file loads as an empty store and returns true; only a failed read returns false. The
// first line becomes the column names, and empty lines after it are skipped.
bool TextStore::load(const std::string& path) {
  names.clear();
  rows.clear();
  if (!platform::fs::attributes(path).exists) return true;
  auto text = platform::fs::readFile(path, 1 << 20);
  if (!text) return false;
  const std::string_view all(*text);
  bool first = true;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(at, end - at);
    // When the text has no final newline, end is all.size(), so this moves past the end and ends
    // the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first && line.empty()) continue;
    std::vector<std::string> cells;
    cells.reserve(first ? 8 : names.size());
    // The condition is from <= size, so a tab at the very end still yields an empty cell: "a\t"
    // splits into "a" and "", and the pop below drops that cell.
    for (size_t from = 0; !line.empty() && from <= line.size();) {
      size_t tab = line.find('\t', from);
      if (tab == std::string_view::npos) tab = line.size();
      cells.emplace_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    // A line that ends in a tab has no cell after it.
    if (!line.empty() && line.back() == '\t') cells.pop_back();
    if (first) {
      names = std::move(cells);
      first = false;
    } else {
      // Rows are padded with empty cells or cut to the header's width, so cell indexes from
      // column() stay in range.
      cells.resize(names.size());
      rows.push_back(std::move(cells));
    }
  }
  return true;
}

bool TextStore::save(const std::string& path) const {
  // Each cell with its tab or line end, made in one piece.
  size_t size = names.size() + 1;
  for (const auto& c : names) size += c.size();
  for (const auto& r : rows) {
    size += r.size() + 1;
    for (const auto& c : r) size += c.size();
  }
  std::string out;
  out.reserve(size);
  auto join = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out += '\t';
      out += cells[i];
    }
    out += '\n';
  };
  join(names);
  for (const auto& r : rows) join(r);
  return static_cast<bool>(platform::fs::writeFile(path, out));
}

// Gives the first column with this name, or -1 when there is none.
int TextStore::column(const std::string& name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace testing_translator
