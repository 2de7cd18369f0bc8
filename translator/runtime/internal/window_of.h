// File: translator/runtime/internal/window_of.h
// The window handle a context keeps as a pointer (owner window, progress dialog and bar).
#pragma once

#include <cstdint>

#include "platform/ui/types.h"

namespace translator {

inline platform::ui::HWND WindowOf(void* p) { return static_cast<platform::ui::HWND>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace translator
