// File: desktop/xlator_entries.h
// The entries of NimboXlatorUtil.dll (account/xlator_util.h) that the desktop calls, bound at their first call
// (desktop/late_module.h). When the module cannot be loaded they do nothing and answer failure: the connection
// and sign-in 0, the dialog -1 (not shown), the flags 0; xlatorProblem() and the error text say why.
#pragma once

#include <cstdint>
#include <string>

struct IEngineStorage;

namespace nimbodesk::xlator {

uint8_t setInvokedBy(int32_t flag);
uint8_t setPrompt(int32_t flag);
uint8_t connect(IEngineStorage* storage);
uint8_t authenticate(IEngineStorage* storage);
uint8_t sendEndSession(int32_t flag);
void setSyncComplete(int32_t value, int32_t sectionType, IEngineStorage* storage);
int32_t lastAuthResult();
// The CAP layer's reason for its last failure, or why the module could not be loaded.
int32_t errorText(char* buffer, int32_t size);
int32_t displayDialog(int32_t which, IEngineStorage* storage);

// Why the module (or an entry of it) could not be had; "" when nothing failed.
std::string problem();

}  // namespace nimbodesk::xlator
