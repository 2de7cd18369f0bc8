// File: outside/actole/include/outside/actole/server.h
// The automation server "ACTOLE.DATABASE": a database object and the seven objects it hands out, each an
// IDispatch answering a fixed table of DISPIDs, call kinds and argument types. Any other DISPID or kind gives
// DISP_E_MEMBERNOTFOUND; an argument of another type DISP_E_TYPEMISMATCH (no coercion: a short is VT_I2, a long
// VT_I4, a BOOL VT_BOOL, a text VT_BSTR, a date a VT_DATE inside the VARIANT).
//
// Errors: every object keeps CallFailed and ErrorCode of its own last call; any call but reading those two
// resets them on success. Codes: 1 no database open, 2 a bad argument or incomplete record, 3 nothing found
// or nothing to do (an empty Lookup, deleting or editing with nothing current, a missing unique id), 4 login
// refused, 5 no record being added or edited, 13 the database file is damaged, -98 a refused field access.
// Moves never fail: MoveNext past the end leaves AtEnd true.
//
// Faults (control store <home>/outside/actole/control.db): the call key of a member is
// "act.<Object>.<Member>" (objects Database, Contacts, Activities, EmailAddresses, NotesHistory, Users,
// FieldInfo, Exceptions; the Field property as "Field.get" and "Field.put"), its subject the field id for
// Field and FieldFlag, else the database path. Actions: callfailed=<code> (the member does nothing and
// reports the code), invoke-error (Invoke fails with DISP_E_EXCEPTION), refuse (code -98). "act.create"
// (any action) makes the class factory refuse to create the database object. The setting "version" ("40.3")
// overrides the version the files report. Every call is journalled: call key, subject, arguments, result.
#pragma once

#include "platform/com/automation.h"
#include "platform/com/com.h"

namespace outside::actole {

inline constexpr const char* kProgId = "ACTOLE.DATABASE";
inline constexpr CLSID kClsid = makeGuid(0x6D2A41C3, 0x5E07, 0x4B8F, {0xA1, 0x3C, 0x00, 0x41, 0x43, 0x54, 0x4F, 0x4C});
// The control store's name under <home>/outside/.
inline constexpr const char* kControlName = "actole";

// A new database object, as the class factory creates it.
platform::com::ComPtr<IDispatch> createDatabaseObject();
// The class factory of the database object (it honours the "act.create" fault).
platform::com::ComPtr<IClassFactory> createClassFactory();

}  // namespace outside::actole
