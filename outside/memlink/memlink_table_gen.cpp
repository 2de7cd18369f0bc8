// memlink_table_gen OUTPUT: writes MemLink's two field-definition tables (memlink::tableText) as the byte arrays
// kTableA and kTableB of a header, so MemLink.dll hands its tables out as they are instead of writing them out
// at every registration. Run by the build; the tables stay defined in memlink_table.cpp alone.
#include <cstdio>
#include <string>

#include "outside/memlink/memlink.h"
#include "platform/base/fs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: memlink_table_gen OUTPUT\n");
    return 2;
  }
  std::string out =
      "// MemLink's field-definition tables, written by memlink_table_gen from memlink_table.cpp.\n#pragma once\n";
  for (int side = 0; side < 2; ++side) {
    const std::string text = memlink::tableText(side);
    out += std::string("inline constexpr char kTable") + (side == 0 ? "A" : "B") + "[" + std::to_string(text.size()) +
           "] = {";
    for (size_t i = 0; i < text.size(); ++i) {
      char byte[16];
      std::snprintf(byte, sizeof byte, "%s%d,", i % 24 == 0 ? "\n    " : "", static_cast<signed char>(text[i]));
      out += byte;
    }
    out += "\n};\n";
  }
  if (auto written = platform::fs::writeFile(argv[1], out); !written) {
    std::fprintf(stderr, "memlink_table_gen: cannot write %s: %s\n", argv[1], written.error().text().c_str());
    return 1;
  }
  return 0;
}
