// File: connectors/handheld/notify_double.h
// The notify module's double (CondNotify.dll, built outside the program folder) and what tests and drivers
// use to set the HotSync properties it hands out: the record of the conduit that runs now, kept as a small
// text file in the platform home, so a child process sees what its parent set.
//
//   name=AddressDB  creator=addr  type=DATA  sync=1  first-read=0  card=0      (one "key=value" per line)
//
// No file, or one without a name: GetSyncProperties hands out null, as the notify module does while no
// conduit has stored properties.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "outside/hotsync/api.h"
#include "platform/base/home.h"

namespace handheld::notify_double {

inline std::string file() { return platform::Home::current().path() + "/condnotify.properties"; }

inline uint32_t fourCc(const std::string& s) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(i < s.size() ? s[i] : ' ');
  return v;
}

struct Properties {
  std::string name;
  std::string creator = "    ";
  std::string type = "DATA";
  int32_t syncType = 1;
  uint32_t firstRead = 0;
  uint16_t card = 0;
};

// Writes the properties the double hands out from now on; an empty name makes it hand out null.
inline bool write(const Properties& p) {
  std::ofstream out(file(), std::ios::trunc);
  out << "name=" << p.name << "\ncreator=" << p.creator << "\ntype=" << p.type << "\nsync=" << p.syncType
      << "\nfirst-read=" << p.firstRead << "\ncard=" << p.card << "\n";
  return static_cast<bool>(out);
}

// Reads them back; false without a file or a name.
inline bool read(Properties& p) {
  std::ifstream in(file());
  std::string line;
  while (in && std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1, 64);
    if (key == "name") p.name = value.substr(0, 31);
    if (key == "creator") p.creator = value;
    if (key == "type") p.type = value;
    if (key == "sync") p.syncType = std::atoi(value.c_str());
    if (key == "first-read") p.firstRead = static_cast<uint32_t>(std::atoi(value.c_str()));
    if (key == "card") p.card = static_cast<uint16_t>(std::atoi(value.c_str()));
  }
  return !p.name.empty();
}

}  // namespace handheld::notify_double
