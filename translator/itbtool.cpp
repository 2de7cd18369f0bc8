// itbtool: shows what a translation-table file ("tables.itb") holds.
//
//   itbtool dump FILE   systems and their active sections, field lists, maps, character maps and filters
//
// A file that cannot be read gives one line naming it and the reason, and exit code 1; bad usage exit code 2.
#include <cstdio>
#include <cstring>
#include <string>

#include "translator/runtime/table_file.h"

namespace {

// Prints the usage text to the given stream. `main` sends it to stdout for `--help`/`-h` with exit
// code 0, and to stderr for any other bad usage with exit code 2.
void usage(FILE* to) {
  std::fputs(
      "usage: itbtool dump FILE\n"
      "  Lists the systems of a translation-table file with one line\n"
      "    system <id> section <id> type <t> subtype <k>\n"
      "  per active section, then its field lists, maps, character maps and filters.\n"
      "  Exit code 0 on success, 1 when the file cannot be read, 2 on bad usage.\n",
      to);
}

// Opens the table file and walks systems, field lists, maps, character maps and filters in that
// order. A record that fails to read is printed to stderr and counted, and the walk carries on.
// Any such failure makes the result 1. A file that will not open returns 1 at once, with nothing
// on stdout.
int dump(const std::string& path) {
  translator::TableFile t;
  t.setReportToSessionLog(false);  // errors are printed here
  if (t.OpenTableFile(path, 0) != 0) {
    std::fprintf(stderr, "itbtool: %s (code %d)\n", t.lastErrorText().c_str(), t.TableError());
    return 1;
  }
  int failures = 0;
  // System ids run from 1 up to `SystemCount` inclusive. Ids with no system are skipped without a
  // message.
  for (int32_t id = 1; id <= t.SystemCount(); ++id) {
    if (!t.HasSystem(id)) continue;
    auto rec = t.ReadSystemRecord(id);
    if (!rec) {
      std::fprintf(stderr, "itbtool: %s\n", t.lastErrorText().c_str());
      ++failures;
      continue;
    }
    // The section count includes inactive sections, but only active ones get their own line below.
    std::printf("system %d name \"%s\" sections %zu\n", id, rec->name.c_str(), rec->sections.size());
    for (const auto& s : rec->sections) {
      if (s.active) std::printf("system %d section %d type %d subtype %d\n", id, s.id, s.type, s.subType);
    }
  }
  // Field lists are indexed from 0, while systems, maps and character maps are numbered from 1.
  for (int32_t i = 0; i < t.FieldListTableSize(); ++i) {
    if (!t.HasFieldList(i)) continue;
    auto list = t.ReadFieldList(i);
    if (!list) {
      std::fprintf(stderr, "itbtool: %s\n", t.lastErrorText().c_str());
      ++failures;
      continue;
    }
    const auto* e = t.FieldListEntryAt(i);
    // The " copy" suffix needs a table entry whose mark is '1'. A null entry gives no suffix.
    std::printf("fieldlist %d system %d section %d type %d fields %zu name \"%s\"%s\n", i, list->systemId,
                list->sectionId, list->sectionType, list->rows.size(), list->nameText().c_str(),
                e && e->mark == '1' ? " copy" : "");
    for (size_t r = 0; r < list->rows.size(); ++r) {
      const auto& row = list->rows[r];
      // A row whose type is 0 prints as '?'.
      std::printf("  field %zu \"%s\" type %c part %d code %d attributes 0x%x\n", r, row.nameText().c_str(),
                  row.type ? row.type : '?', row.part, row.mapCode, row.attributes);
    }
  }
  for (int32_t n = 1; n <= t.MapTableSize(); ++n) {
    if (!t.HasMap(n)) continue;
    translator::MapDescriptor d;
    translator::MapBlock b;
    if (t.ReadMap(n, &d, &b) != 0) {
      std::fprintf(stderr, "itbtool: %s\n", t.lastErrorText().c_str());
      ++failures;
      continue;
    }
    std::printf("map %d %d/%d -> %d/%d flags 0x%x data %d parent %d lists %d -> %d name \"%s\"\n", n,
                d.sourceSystem, d.sourceSection, d.targetSystem, d.targetSection, d.flags, d.dataMap, d.parent,
                b.sourceList, b.targetList, b.nameText().c_str());
  }
  for (int32_t id = 1; id <= t.CharacterMapCount(); ++id) {
    if (!t.HasCharacterMap(id)) continue;
    std::array<uint8_t, 256> table{};
    if (t.ReadCharacterMap(id, table) != 0) {
      std::fprintf(stderr, "itbtool: %s\n", t.lastErrorText().c_str());
      ++failures;
      continue;
    }
    int changed = 0;
    // Counts the byte values the map sends somewhere other than themselves, so an identity map
    // prints 0.
    for (int i = 0; i < 256; ++i) changed += table[i] != i;
    std::printf("charmap %d changes %d characters\n", id, changed);
  }
  for (int32_t id = 1; id <= t.FilterCount(); ++id) {
    // A filter that cannot be read is skipped silently and is not counted as a failure.
    if (auto f = t.ReadFilterRecord(id)) std::printf("filter %d bytes %zu\n", id, f->size());
  }
  (void)t.CloseTableFile();
  // The close result is ignored, so the exit code depends only on the record failures counted
  // above.
  return failures ? 1 : 0;
}

}  // namespace

// Accepts exactly `dump FILE`. The help check runs first, and only when there is a single
// argument.
int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "dump") != 0) {
    usage(stderr);
    return 2;
  }
  return dump(argv[2]);
}
