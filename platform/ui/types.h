// File: platform/ui/types.h
// The window-system vocabulary shared by the headless user interface and the code that calls it. Handles are
// 32 bits, as the system carries them in 32-bit fields; message, box and command numbers are the standard ones
// because callers compare them.
#pragma once

#include <cstdint>

namespace platform::ui {

using HWND = uint32_t;  // 0 = no window
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;

// Message box buttons (the low four bits of the flags).
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_RETRYCANCEL = 0x5;
inline constexpr uint32_t MB_TYPEMASK = 0xF;
// Icons and modality: recorded, they change no answer.
inline constexpr uint32_t MB_ICONHAND = 0x10;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONASTERISK = 0x40;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr uint32_t MB_APPLMODAL = 0x0;
inline constexpr uint32_t MB_SYSTEMMODAL = 0x1000;
inline constexpr uint32_t MB_TASKMODAL = 0x2000;
inline constexpr uint32_t MB_SETFOREGROUND = 0x10000;

// Dialog and box results / command ids.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// WinHelp commands.
inline constexpr uint32_t HELP_CONTEXT = 0x1;
inline constexpr uint32_t HELP_QUIT = 0x2;
inline constexpr uint32_t HELP_INDEX = 0x3;
inline constexpr uint32_t HELP_CONTENTS = 0x3;
inline constexpr uint32_t HELP_FINDER = 0xB;

}  // namespace platform::ui
