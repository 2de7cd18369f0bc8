// File: hotsync/link_server.h
// The link server's logic, apart from its COM shell (link_server_module.cpp): one engine session for a HotSync
// and the sections run in it, and the dynamic class identifier of a copy of the module.
//
// Engine results are mapped to HRESULTs by setting 0x80040000 (0 stays S_OK); callers take the engine's code
// from the low 16 bits. Beyond the link-server contract, Shutdown always ends the engine session (the first
// failure is returned) and forgets that it was started, so a later call never runs against an ended session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "connectors/common/engine_binding.h"
#include "connectors/common/interfaces.h"
#include "platform/base/result.h"
#include "platform/com/types.h"
#include "platform/ui/types.h"

namespace hotsync {

// The static class identifier of the link server and its family of per-copy identifiers: the first field
// runs from kFamilyFirst.Data1 to kFamilyLast (9,999 values).
inline constexpr CLSID kLinkServerClsid = {0x09992FA0, 0x9158, 0x11D3, {0x8B, 0x0A, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0xD9}};
inline constexpr CLSID kFamilyFirst = {0x97D4B6B0, 0x93C0, 0x11D3, {0x8B, 0x0F, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0xD9}};
inline constexpr uint32_t kFamilyLast = 0x97D4DDBE;

// The dynamic identifier of the module at modulePath: a hash of the path picks a member of the family; a
// member registered (HKCR\CLSID\{…}\InprocServer32) for another module moves on to the next one, wrapping
// after kFamilyLast. The hash lowers ASCII letters only and adds every other byte as a signed value, so any
// path gives one answer. A registry without HKCR\CLSID has every member free. E_FAIL for an empty path, an
// HKCR\CLSID that cannot be read, or when all 9,999 members belong to other modules.
HRESULT dynamicClsid(std::string_view modulePath, CLSID* out);

// The account utilities a section run uses (NimboXlatorUtil's exports in the module).
struct AccountCalls {
  uint8_t (*setInvokedBy)(int32_t flag) = nullptr;
  uint8_t (*authenticate)(IEngineStorage* storage) = nullptr;
  uint8_t (*sendEndSession)(int32_t flag) = nullptr;
};

// What a session drives; engine null: the engine could not be bound (every engine call then fails with
// E_FAIL, Shutdown still ends the online session).
struct LinkDeps {
  const connectors::EngineApi* engine = nullptr;
  AccountCalls account;
};

inline HRESULT mapEngineCode(int32_t code) {
  return code == 0 ? S_OK : static_cast<HRESULT>(static_cast<uint32_t>(code) | 0x80040000u);
}

// One link-server object's session.
class LinkSession {
 public:
  explicit LinkSession(std::function<LinkDeps()> deps) : deps_(std::move(deps)) {}

  HRESULT startup(platform::ui::HWND parent, void* instance, const char* userText);
  HRESULT shutdown();
  HRESULT translateSection(const char* userFolder, int32_t localSync, const char* logName, int32_t sectionBit);
  HRESULT errorText(HRESULT error, int32_t* size, char* text);
  bool started() const { return started_; }

 private:
  std::function<LinkDeps()> deps_;
  bool started_ = false;
  bool remoteHidden_ = false;  // a section of this session hid the remote options
};

// The progress callback handed to the engine: event 9 brings the window of the last successful startup to
// the top; 0 for every event.
int32_t linkProgress(int32_t event, int32_t value, int32_t value2);
platform::ui::HWND progressWindow();

}  // namespace hotsync
