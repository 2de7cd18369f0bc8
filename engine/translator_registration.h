// File: engine/translator_registration.h
// Registering a translator plug-in: its module must load and offer ordinals 1 CVExport, 2 CVImport,
// 3 CVBeginSession and 4 CVEndSession, and its field-definition table must parse; the system then goes into
// engine.db as kind "translator" with the module's absolute path, which its runs load. Any refusal changes
// nothing.
#pragma once

#include <string>

#include "engine/registration.h"
#include "engine/store.h"
#include "platform/base/result.h"

namespace cvengine {

inline constexpr const char* kTranslatorSystemKind = "translator";

// Errors: kCodeConnectorUnusable naming the module and the reason (not loadable, or the missing ordinal and
// its entry's name); kCodeBadTable naming the table file and the line and reason the reader gave.
platform::Result<Registration> registerTranslator(Store& store, const std::string& modulePath,
                                                  const std::string& tablePath);

}  // namespace cvengine
