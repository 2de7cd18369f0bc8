// File: testing/translator/text_store.h
// The text store of the test translator: a tab-separated file whose first line names the fields ("Title\tDate")
// and each further line is one record. Read whole, written whole; at most 1 MB.
#pragma once

#include <string>
#include <vector>

namespace testing_translator {

struct TextStore {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;

  // False when the file cannot be read (a missing file is an empty store).
  bool load(const std::string& path);
  bool save(const std::string& path) const;
  int column(const std::string& name) const;  // -1 when none
};

}  // namespace testing_translator
