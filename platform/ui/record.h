// File: platform/ui/record.h
// The record of everything the headless user interface showed: one line per event in <home>/ui/record,
//
//   <seq> <pid> <program> <event> key=value…
//
// seq counts the lines of the file across every process of the home (the file is locked while a line is
// added). Values that are empty or hold a space, '"', '=', '\' or a byte outside printable ASCII are quoted
// with C escapes (\" \\ \n \r \t \xNN); others are written as they are.
//
//   box text="Cannot open the file." caption=Nimbo flags=0x30 answer=OK rule=ui/answers:3
//   help file=nimbo.hlp command=0x1 data=1231 result=true
//   debug text="sync started"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::ui {

using Field = std::pair<std::string, std::string>;

// One line of a record.
struct NIMBO_EXPORT RecordLine {
  uint64_t seq = 0;
  int64_t pid = 0;
  std::string program;
  std::string event;
  std::vector<Field> fields;
  // The value of key, nullopt when the line has none.
  std::optional<std::string> field(std::string_view key) const;
};

class NIMBO_EXPORT Recorder {
 public:
  // Appends one event line to <home>/ui/record (the home of the moment), creating the file. A record that
  // cannot be written is reported on stderr once per process; the event is then lost but the caller goes on.
  void event(std::string_view name, const std::vector<Field>& fields);
};

// The process's recorder.
NIMBO_EXPORT Recorder& recorder();

// One value as written in a record line.
NIMBO_EXPORT std::string recordValue(std::string_view value);
// One record line, without its newline. errc::kBadFormat for a line that is not "<seq> <pid> <program>
// <event> key=value…".
NIMBO_EXPORT Result<RecordLine> parseRecordLine(std::string_view line);
// Every line of a record file (at most 64 MiB). errc::kNotFound when there is none; a bad line gives
// errc::kBadFormat naming its number.
NIMBO_EXPORT Result<std::vector<RecordLine>> readRecord(std::string_view file);

}  // namespace platform::ui
