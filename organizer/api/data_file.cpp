// File: organizer/api/data_file.cpp
// The data-file helpers of VerdelApi (verdel_api.h): the message of a failed opening, the backup path and the
// stored form of a password.
#include <string>
#include <string_view>

#include "organizer/api/verdel_api.h"
#include "platform/base/path.h"

namespace organizer {

int32_t openErrorMessage(int32_t lastError, bool notesInstall) {
  switch (lastError & 0xFFFF) {
    case 7: case 21: return kMsgFileInUse;
    case 9: case 19: case 22: return kMsgCannotShow;
    case 10: case 11: case 12: case 13: return kMsgCancelled;
    case 18: case 54: case 63: case 68: case 90: return notesInstall ? kMsgNotesFile : kMsgNoFields;
    case 44: case 89: return kMsgBadFile;
    case 45: return kMsgFile45;
    default: return kMsgOpenFailed;
  }
}

std::string backupPath(std::string_view dataFile) {
  const std::string folder = platform::path::folderOf(dataFile);
  std::string name = platform::path::nameOf(dataFile);
  const size_t dot = name.find('.');
  name = dot == std::string::npos ? name + "bak" : name.substr(0, dot + 1) + "bak";
  return std::string(dataFile.substr(0, dataFile.size() - platform::path::nameOf(dataFile).size())) + name;
}

std::string scramble(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ 0xCF);
  return out;
}

}  // namespace organizer
