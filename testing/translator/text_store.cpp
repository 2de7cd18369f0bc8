// The test translator's text store.
#include "testing/translator/text_store.h"

#include <sstream>

#include "platform/base/fs.h"

namespace testing_translator {

bool TextStore::load(const std::string& path) {
  names.clear();
  rows.clear();
  if (!platform::fs::attributes(path).exists) return true;
  auto text = platform::fs::readFile(path, 1 << 20);
  if (!text) return false;
  std::stringstream in(*text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream cs(line);
    for (std::string cell; std::getline(cs, cell, '\t');) cells.push_back(cell);
    if (first) {
      names = cells;
      first = false;
    } else if (!line.empty()) {
      cells.resize(names.size());
      rows.push_back(cells);
    }
  }
  return true;
}

bool TextStore::save(const std::string& path) const {
  std::string out;
  auto join = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? "\t" : "") + cells[i];
    out += "\n";
  };
  join(names);
  for (const auto& r : rows) join(r);
  return static_cast<bool>(platform::fs::writeFile(path, out));
}

int TextStore::column(const std::string& name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace testing_translator
