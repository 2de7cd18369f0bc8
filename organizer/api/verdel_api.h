// File: organizer/api/verdel_api.h
// VerdelApi.DLL as its callers see it: the COM class VerdelApi ("api.api.2") with IVerdelApi (the interface is
// in connectors/common/interface_table.h), the session record the Organizer connector owns and the object uses
// in place, and the identifiers and resources of the module.
//
// One object serves one section of one Organizer data file through orgapi32.dll, bound by ordinal from the
// search path the connector sets. The API session and the open file live in OrgSessionSettings, so they outlive
// one object: a later object's StartUp with a live session only opens the section (and the file, when an
// earlier open failed). The connector creates one object per Initialize and runs export, cleansing and import
// of its section through it; CloseApi ends the API session once the connector is done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "connectors/common/interfaces.h"

// The session record (all texts NUL-terminated, 8-bit).
struct OrgSessionSettings {
  char szInstallType[20];   // "97GS", "97GSNSF"; anything else is a plain install
  int32_t hApiSession;      // 0 = no API session yet
  int32_t hDataFile;        // 0 = no open data file
  int32_t nFileState;       // the value ordinal 205 gave after opening
  int32_t nReserved;
  char szDataFile[260];     // the Organizer data file
  char szOrganizerDir[260];
  int32_t bUnattended;      // nonzero: a section is chosen without asking
  char szSection[260];      // the section to open; empty = choose (the choice is written back)
};

namespace organizer {

// {20A127C8-D73F-11D2-BBAB-00105A0D3A46}
inline constexpr CLSID kVerdelApiClsid{0x20A127C8, 0xD73F, 0x11D2, {0xBB, 0xAB, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0x46}};
// VERDELAPILib {20A127CC-D73F-11D2-BBAB-00105A0D3A46}, version 1.0.
inline constexpr GUID kVerdelApiTypeLib{0x20A127CC, 0xD73F, 0x11D2, {0xBB, 0xAB, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0x46}};
inline constexpr const char* kVerdelApiFile = "VerdelApi.DLL";
inline constexpr const char* kProgId = "api.api.2";
// The key below which stored passwords are kept, one sub-key per data file name (HKCR).
inline constexpr const char* kPasswordKey = "CLSID\\{20A127C8-D73F-11D2-BBAB-00105A0D3A46}\\PASSWORD";
// The blank data files beside the module.
inline constexpr const char* kTemplatePlain = "orgfil32.cv";
inline constexpr const char* kTemplate97GS = "or4_file.cv";
// The configuration file read from the current directory.
inline constexpr const char* kConfigFile = "cvxorggs.cfg";
// The source text of every report.
inline constexpr const char* kSourceFile = "cvxorg5\\api\\api";

// Section codes.
inline constexpr int32_t kCalendar = 256;
inline constexpr int32_t kPlanner = 512;
inline constexpr int32_t kToDo = 768;
inline constexpr int32_t kAddress = 1024;
inline constexpr int32_t kNotepadOld = 1280;
inline constexpr int32_t kNotepad = 1296;
inline constexpr int32_t kAnniversary = 1536;
inline constexpr int32_t kCalls = 1792;

// Message ids reported to the engine's log.
inline constexpr int32_t kMsgMemory = 4003;
inline constexpr int32_t kMsgUnknownLabel = 4094;
inline constexpr int32_t kMsgNoFields = 4005;
inline constexpr int32_t kMsgCancelled = 4017;
inline constexpr int32_t kMsgCannotShow = 4031;
inline constexpr int32_t kMsgSectionNotFound = 4033;
inline constexpr int32_t kMsgFileInUse = 4039;
inline constexpr int32_t kMsgBadFile = 4076;
inline constexpr int32_t kMsgFile45 = 4027;
inline constexpr int32_t kMsgTemplateCopy = 4104;
inline constexpr int32_t kMsgInitFailed = 4107;
inline constexpr int32_t kMsgInitRefused = 4108;
inline constexpr int32_t kMsgBackup = 4132;
inline constexpr int32_t kMsgOpenFailed = 4146;
inline constexpr int32_t kMsgNotesFile = 4176;

// The message id of a failed OrgAPIFileOpen from the library's last error number (low 16 bits used).
int32_t openErrorMessage(int32_t lastError, bool notesInstall);
// The backup path of a data file: everything after the first "." of the file name replaced by "bak" ("bak"
// appended to a name without one).
std::string backupPath(std::string_view dataFile);
// The stored form of a password and back (each byte exclusive-or 0xCF; the same operation both ways).
std::string scramble(std::string_view text);

}  // namespace organizer
