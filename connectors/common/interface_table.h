// File: connectors/common/interface_table.h
// The one table of the interfaces between the synchronisation engine and its connector plug-ins, as
// X-macros. interfaces.h expands it into the abstract classes; the slot-order test, the stub classes of
// interfaces.h and the implementation shim of shim.h expand it again, so declaration, numbering, checks and
// the boundary of every implementation cannot drift apart.
//
// NIMBO_INTERFACE_TABLE(X) lists every interface, bases before the interfaces derived from them:
//   X(Name, Base, (Data1, Data2, Data3, {Data4…}), NIMBO_METHODS_Name)
// NIMBO_METHODS_Name(M) lists the interface's own methods, in method-table order:
//   M(Name, number, Method, (parameters), (arguments))
// where arguments are the parameters' names, so a generated method can pass its parameters on (shim.h).
// number counts the methods after IUnknown's three, continuing the base's count (IConnector2's first own
// method is 29), so the vtable slot of method n is n + 2. Every method returns HRESULT.
//
// Types: every 32-bit "long" of the contract is int32_t (LP64 long is 64 bits); texts are 8-bit char
// pointers; one-byte flags are uint8_t; window handles are 32-bit; the field's call-map pointer is
// pointer-sized. Methods that the engine has but no connector calls keep their place as ReservedN()
// (N = method number): an implementation answers E_NOTIMPL there, and no caller may call them.
//
// Interfaces that have no identifier of their own in the contract (ISectionInfo, the folder-list, folder and
// item objects) carry identifiers private to this project, so smart pointers and QueryInterface work on
// them; the engine hands them out only through out-pointers, never by QueryInterface.
#pragma once

// clang-format off

#define NIMBO_INTERFACE_TABLE(X)                                                                               \
  /* ---- engine side: services and the objects reached through them ---- */                                \
  X(IServices, IUnknown, (0xBCFF5F50, 0x6F44, 0x11D2, {0x86, 0xF8, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),     \
    NIMBO_METHODS_IServices)                                                                                   \
  X(IConnectorServices, IServices,                                                                           \
    (0x9BE6B9A7, 0xEFFA, 0x11D1, {0x86, 0xD3, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}), NIMBO_METHODS_NONE)        \
  X(ISessionServices, IServices,                                                                             \
    (0xBCFF5F56, 0x6F44, 0x11D2, {0x86, 0xF8, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}), NIMBO_METHODS_NONE)        \
  X(IQueryFieldsServices, IServices,                                                                         \
    (0xBCFF5F52, 0x6F44, 0x11D2, {0x86, 0xF8, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}), NIMBO_METHODS_NONE)        \
  X(IQueryFoldersServices, IServices,                                                                        \
    (0xBCFF5F51, 0x6F44, 0x11D2, {0x86, 0xF8, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}), NIMBO_METHODS_NONE)        \
  X(IConnectorOptionsServices, IServices,                                                                    \
    (0x3DD7D7C0, 0x808F, 0x11D2, {0x9F, 0x96, 0xC6, 0x25, 0xF4, 0x68, 0x6F, 0x34}), NIMBO_METHODS_NONE)        \
  X(IUtility, IUnknown, (0x86EC6090, 0x0F55, 0x11D2, {0x86, 0xDA, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),      \
    NIMBO_METHODS_IUtility)                                                                                    \
  X(IField, IUnknown, (0x9BE6B99D, 0xEFFA, 0x11D1, {0x86, 0xD3, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),        \
    NIMBO_METHODS_IField)                                                                                      \
  X(IFieldList, IUnknown, (0x9BE6B99F, 0xEFFA, 0x11D1, {0x86, 0xD3, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),    \
    NIMBO_METHODS_IFieldList)                                                                                  \
  X(IRepeat, IUnknown, (0x9BE6B9A1, 0xEFFA, 0x11D1, {0x86, 0xD3, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),       \
    NIMBO_METHODS_IRepeat)                                                                                     \
  X(IConnectorContext, IUnknown,                                                                             \
    (0x9BE6B9A5, 0xEFFA, 0x11D1, {0x86, 0xD3, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),                            \
    NIMBO_METHODS_IConnectorContext)                                                                           \
  X(ISectionInfo, IUnknown, (0x6E1C2A41, 0x8B3D, 0x4F0A, {0x9C, 0x51, 0x2D, 0x7E, 0x30, 0xA4, 0x11, 0x01}),  \
    NIMBO_METHODS_ISectionInfo)                                                                                \
  X(ISectionServices, IUnknown,                                                                              \
    (0xBCFF5F53, 0x6F44, 0x11D2, {0x86, 0xF8, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),                            \
    NIMBO_METHODS_ISectionServices)                                                                            \
  X(ISessionInfo, IUnknown, (0xBCFF5F55, 0x6F44, 0x11D2, {0x86, 0xF8, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),  \
    NIMBO_METHODS_ISessionInfo)                                                                                \
  X(IProfileValues, IUnknown,                                                                                \
    (0x3626F9F1, 0xD583, 0x11D2, {0xA1, 0x74, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0xD9}),                            \
    NIMBO_METHODS_IProfileValues)                                                                              \
  X(IEngineStorage, IUnknown,                                                                                \
    (0x963820B0, 0xB22F, 0x11D2, {0x87, 0x08, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),                            \
    NIMBO_METHODS_IEngineStorage)                                                                              \
  X(IEngineFolder, IUnknown, (0x6E1C2A42, 0x8B3D, 0x4F0A, {0x9C, 0x51, 0x2D, 0x7E, 0x30, 0xA4, 0x11, 0x02}), \
    NIMBO_METHODS_IEngineFolder)                                                                               \
  X(IEngineFolderList, IUnknown,                                                                             \
    (0x6E1C2A43, 0x8B3D, 0x4F0A, {0x9C, 0x51, 0x2D, 0x7E, 0x30, 0xA4, 0x11, 0x03}),                            \
    NIMBO_METHODS_IEngineFolderList)                                                                           \
  X(IFolderServices, IUnknown,                                                                               \
    (0xBE720F60, 0x49A8, 0x11D3, {0xAB, 0xF5, 0x00, 0xC0, 0xF0, 0x1C, 0x0D, 0x5C}),                            \
    NIMBO_METHODS_IFolderServices)                                                                             \
  X(IFolderItem, IUnknown, (0x6E1C2A44, 0x8B3D, 0x4F0A, {0x9C, 0x51, 0x2D, 0x7E, 0x30, 0xA4, 0x11, 0x04}),   \
    NIMBO_METHODS_IFolderItem)                                                                                 \
  X(IItemLookup, IUnknown, (0x77169A30, 0x4454, 0x11D3, {0x95, 0x44, 0x00, 0x10, 0x4B, 0xD0, 0xD8, 0xC8}),   \
    NIMBO_METHODS_IItemLookup)                                                                                 \
  X(IQueryFieldsInfo, IUnknown,                                                                              \
    (0x897CE4D0, 0x4288, 0x11D2, {0x86, 0xE1, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),                            \
    NIMBO_METHODS_IQueryFieldsInfo)                                                                            \
  X(IOptionsInfo, IUnknown, (0x3DD7D7C1, 0x808F, 0x11D2, {0x9F, 0x96, 0xC6, 0x25, 0xF4, 0x68, 0x6F, 0x34}),  \
    NIMBO_METHODS_IOptionsInfo)                                                                                \
  X(ITableServices, IUnknown,                                                                                \
    (0x496ADE90, 0x67C3, 0x11D3, {0x95, 0x51, 0x00, 0x10, 0x4B, 0xD0, 0xD8, 0xC8}), NIMBO_METHODS_NONE)        \
  X(IErrorLog, IUnknown, (0x9DCF0890, 0x53E8, 0x11D3, {0xAB, 0xF8, 0x00, 0xC0, 0xF0, 0x1C, 0x0D, 0x5C}),     \
    NIMBO_METHODS_IErrorLog)                                                                                   \
  X(ILegacyErrorLog, IUnknown,                                                                               \
    (0xCFD38F02, 0xFC81, 0x11D1, {0x86, 0xD5, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),                            \
    NIMBO_METHODS_ILegacyErrorLog)                                                                             \
  /* ---- connector side: what every connector implements ---- */                                           \
  X(IConnector, IUnknown, (0x9BE6B98F, 0xEFFA, 0x11D1, {0x86, 0xD3, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),    \
    NIMBO_METHODS_IConnector)                                                                                  \
  X(IConnector2, IConnector, (0x505482C0, 0xD62E, 0x11D2, {0x87, 0x13, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}), \
    NIMBO_METHODS_IConnector2)                                                                                 \
  X(IQueryFields, IUnknown, (0xEBB1BC00, 0x369D, 0x11D2, {0x86, 0xDF, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),  \
    NIMBO_METHODS_IQueryFields)                                                                                \
  X(IQueryFolders, IUnknown, (0x688659A0, 0x36B3, 0x11D2, {0x86, 0xE0, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}), \
    NIMBO_METHODS_IQueryFolders)                                                                               \
  /* IQueryFolders2 has no identifier of its own: an object answers the IQueryFolders one for it. */        \
  X(IQueryFolders2, IUnknown,                                                                                \
    (0x688659A0, 0x36B3, 0x11D2, {0x86, 0xE0, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),                            \
    NIMBO_METHODS_IQueryFolders2)                                                                              \
  X(IConnectorOptions, IUnknown,                                                                             \
    (0x636C11D0, 0x4335, 0x11D2, {0x86, 0xE1, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),                            \
    NIMBO_METHODS_IConnectorOptions)                                                                           \
  X(IConnectorOptions2, IConnectorOptions,                                                                   \
    (0x795F3710, 0x12B0, 0x11D3, {0x95, 0x27, 0x00, 0x10, 0x4B, 0xD0, 0xD8, 0xC8}),                            \
    NIMBO_METHODS_IConnectorOptions2)                                                                          \
  X(IErrorText, IUnknown, (0x1FE2DA40, 0x5649, 0x11D3, {0xAB, 0xF9, 0x00, 0xC0, 0xF0, 0x1C, 0x0D, 0x5C}),    \
    NIMBO_METHODS_IErrorText)                                                                                  \
  X(ITableProvider, IUnknown, (0x64E31370, 0x67C3, 0x11D3, {0x95, 0x51, 0x00, 0x10, 0x4B, 0xD0, 0xD8, 0xC8}),\
    NIMBO_METHODS_ITableProvider)                                                                              \
  X(IConnectorManager, IUnknown,                                                                             \
    (0xB28BD878, 0x36C9, 0x11D2, {0x86, 0xE0, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5}),                            \
    NIMBO_METHODS_IConnectorManager)                                                                           \
  X(IConnectorManager2, IConnectorManager,                                                                   \
    (0xD0B7F680, 0x49CD, 0x11D3, {0x95, 0x47, 0x00, 0x10, 0x4B, 0xD0, 0xD8, 0xC8}),                            \
    NIMBO_METHODS_IConnectorManager2)                                                                          \
  /* ---- the system's other COM classes ---- */                                                            \
  X(IDoOptionsDlg, IUnknown, (0x1F71D2C2, 0x7CD1, 0x11D2, {0xAA, 0x48, 0x00, 0x10, 0x4B, 0xCD, 0x44, 0x2D}),  \
    NIMBO_METHODS_IDoOptionsDlg)                                                                            \
  X(ILinkServer, IUnknown, (0xCD3B0CBF, 0x9209, 0x11D3, {0x8B, 0x0D, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0xD9}),    \
    NIMBO_METHODS_ILinkServer)                                                                              \
  /* ---- the Organizer connector and its API wrapper ---- */                                                \
  X(IVerdelApi, IUnknown, (0xCAA24AF1, 0xD73F, 0x11D2, {0xBB, 0xAB, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0x46}),     \
    NIMBO_METHODS_IVerdelApi)

#define NIMBO_METHODS_NONE(M)

// ---- engine side ------------------------------------------------------------------------------------------

// Every services object: the engine's other objects by identifier (riid is read, never kept). Like
// QueryInterface, GetInterface writes the pointer of the interface riid names (typed IUnknown*) with a
// reference for the caller, or null and a failure; connectors::getInterface wraps it.
#define NIMBO_METHODS_IServices(M)                                                                                \
  M(IServices, 1, GetInterface, (const GUID* riid, IUnknown** ppInterface), (riid, ppInterface))

// The error logs, the engine storage, the folder services and the item lookup; written as IServices' is.
#define NIMBO_METHODS_IUtility(M)                                                                                 \
  M(IUtility, 1, GetInterface, (const GUID* riid, IUnknown** ppInterface), (riid, ppInterface))

// One field of a field list. Out-texts stay the field's. The data type is the table's type letter ('A' 65).
#define NIMBO_METHODS_IField(M)                                                                                   \
  M(IField, 1, GetLabel, (char** ppszLabel), (ppszLabel))                                                         \
  M(IField, 2, SetRefCon, (int32_t lRefCon), (lRefCon))                                                           \
  M(IField, 3, GetRefCon, (int32_t* plRefCon), (plRefCon))                                                        \
  M(IField, 4, GetName, (char** ppszName), (ppszName))                                                            \
  M(IField, 5, GetDataType, (int32_t* pnDataType), (pnDataType))                                                  \
  M(IField, 6, GetAttributes, (int32_t* plAttributes), (plAttributes))                                            \
  M(IField, 7, GetMapCode, (int32_t* plMapCode), (plMapCode))                                                     \
  M(IField, 8, GetMaxLength, (int32_t* plMaxLength), (plMaxLength))                                               \
  M(IField, 9, GetMapped, (uint8_t* pbMapped), (pbMapped))                                                        \
  M(IField, 10, GetMapIndex, (int32_t* pnMapIndex), (pnMapIndex))                                                 \
  M(IField, 11, SetLabel, (const char* pszLabel), (pszLabel))                                                     \
  M(IField, 12, SetName, (const char* pszName), (pszName))                                                        \
  M(IField, 13, SetDataType, (int32_t nDataType), (nDataType))                                                    \
  M(IField, 14, SetAttributes, (int32_t lAttributes), (lAttributes))                                              \
  M(IField, 15, SetMapCode, (int32_t lMapCode), (lMapCode))                                                       \
  M(IField, 16, SetMaxLength, (int32_t lMaxLength), (lMaxLength))                                                 \
  M(IField, 17, SetMapIndex, (int32_t nMapIndex), (nMapIndex))                                                    \
  M(IField, 18, GetCallMapPtr, (intptr_t* pnCalMapPtr), (pnCalMapPtr))                                            \
  M(IField, 19, SetCallMapPtr, (intptr_t nCallMapPtr), (nCallMapPtr))

// The fields of one section's list. GetField hands out a reference the caller releases.
#define NIMBO_METHODS_IFieldList(M)                                                                               \
  M(IFieldList, 1, SetFieldList, (IFieldList* pFieldList), (pFieldList))                                          \
  M(IFieldList, 2, GetSize, (int32_t* pnSize), (pnSize))                                                          \
  M(IFieldList, 3, Empty, (), ())                                                                                 \
  M(IFieldList, 4, SetSize, (int32_t nSize), (nSize))                                                             \
  M(IFieldList, 5, RemapByLabel, (IFieldList* pFieldList), (pFieldList))                                          \
  M(IFieldList, 6, InitFieldData, (int32_t nFieldIndex), (nFieldIndex))                                           \
  M(IFieldList, 7, GetField, (int32_t nFieldIndex, IField** ppField), (nFieldIndex, ppField))

// A repetition. Dates are day numbers (1 January 1900 = 0), end -1 = none. Patterns are arrays of 16-bit
// flags: days 7 (Sunday first), months 12, weeks 6 (first to fifth, last). The exclusion array handed out
// by GetExclusionDates stays the engine's until the next call on the object.
#define NIMBO_METHODS_IRepeat(M)                                                                                  \
  M(IRepeat, 1, GetRepeatType, (int32_t* pnRepeatType), (pnRepeatType))                                           \
  M(IRepeat, 2, SetRepeatType, (int32_t nRepeatType), (nRepeatType))                                              \
  M(IRepeat, 3, GetStartDate, (int32_t* plStartDate), (plStartDate))                                              \
  M(IRepeat, 4, SetStartDate, (int32_t lStartDate), (lStartDate))                                                 \
  M(IRepeat, 5, GetEndDate, (int32_t* plEndDate), (plEndDate))                                                    \
  M(IRepeat, 6, SetEndDate, (int32_t lEndDate), (lEndDate))                                                       \
  M(IRepeat, 7, GetFrequency, (int32_t* pnFrequency), (pnFrequency))                                              \
  M(IRepeat, 8, SetFrequency, (int32_t nFrequency), (nFrequency))                                                 \
  M(IRepeat, 9, GetNumDaysToRepeat, (int32_t* pnNumDaysToRepeat), (pnNumDaysToRepeat))                            \
  M(IRepeat, 10, SetNumDaysToRepeat, (int32_t nNumDaysToRepeat), (nNumDaysToRepeat))                              \
  M(IRepeat, 11, GetDayOfMonth, (int32_t* pnDayOfMonth), (pnDayOfMonth))                                          \
  M(IRepeat, 12, SetDayOfMonth, (int32_t nDayOfMonth), (nDayOfMonth))                                             \
  M(IRepeat, 13, GetMonth, (int32_t* pnMonth), (pnMonth))                                                         \
  M(IRepeat, 14, SetMonth, (int32_t nMonth), (nMonth))                                                            \
  M(IRepeat, 15, GetDayOfWeek, (int32_t* pnDayOfWeek), (pnDayOfWeek))                                             \
  M(IRepeat, 16, SetDayOfWeek, (int32_t nDayOfWeek), (nDayOfWeek))                                                \
  M(IRepeat, 17, GetWeekOfMonth, (int32_t* pnWeekOfMonth), (pnWeekOfMonth))                                       \
  M(IRepeat, 18, SetWeekOfMonth, (int32_t nWeekOfMonth), (nWeekOfMonth))                                          \
  M(IRepeat, 19, SetDayPattern, (const int16_t* aDays), (aDays))                                                  \
  M(IRepeat, 20, GetDayPattern, (int16_t* paDays), (paDays))                                                      \
  M(IRepeat, 21, SetMonthPattern, (const int16_t* aMonths), (aMonths))                                            \
  M(IRepeat, 22, GetMonthPattern, (int16_t* paMonths), (paMonths))                                                \
  M(IRepeat, 23, SetWeekPattern, (const int16_t* aWeeks), (aWeeks))                                               \
  M(IRepeat, 24, GetWeekPattern, (int16_t* paWeeks), (paWeeks))                                                   \
  M(IRepeat, 25, SetExclusionDates, (int32_t nSize, const int32_t* aDates), (nSize, aDates))                      \
  M(IRepeat, 26, GetExclusionDates, (int32_t* pnSize, int32_t** paDates), (pnSize, paDates))                      \
  M(IRepeat, 27, SetStartDateField, (const char* pszFieldName), (pszFieldName))                                   \
  M(IRepeat, 28, GetStartDateField, (char** ppszFieldName), (ppszFieldName))                                      \
  M(IRepeat, 29, SetEndDateField, (const char* pszFieldName), (pszFieldName))                                     \
  M(IRepeat, 30, GetEndDateField, (char** ppszFieldName), (ppszFieldName))                                        \
  M(IRepeat, 31, GetNextDate, (int32_t nStartDate, int32_t* pnNextDate), (nStartDate, pnNextDate))

// The engine's view of the section a connector serves. GetSectionInfo of ISectionServices takes the two
// values of methods 1 and 2. WantsField: non-zero = the engine wants that field written. GetFieldText hands
// out the value of a field of the engine's current record (engine-owned text). GetFieldByIndex counts from
// 0 and hands out a reference the caller releases. SetShortValues takes six 16-bit values.
#define NIMBO_METHODS_IConnectorContext(M)                                                                        \
  M(IConnectorContext, 1, GetSectionType, (int32_t* pnSectionType), (pnSectionType))                              \
  M(IConnectorContext, 2, GetSectionSubType, (int32_t* pnSectionSubType), (pnSectionSubType))                     \
  M(IConnectorContext, 3, GetDataFile, (char** ppszDataFile), (ppszDataFile))                                     \
  M(IConnectorContext, 4, SetShortValues,                                                                         \
    (uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4, uint16_t n5, uint16_t n6), (n1, n2, n3, n4, n5, n6))     \
  M(IConnectorContext, 5, GetOpenFlag, (int32_t* pnOpenFlag), (pnOpenFlag))                                       \
  M(IConnectorContext, 6, Reserved6, (), ())                                                                      \
  M(IConnectorContext, 7, Reserved7, (), ())                                                                      \
  M(IConnectorContext, 8, Reserved8, (), ())                                                                      \
  M(IConnectorContext, 9, Reserved9, (), ())                                                                      \
  M(IConnectorContext, 10, WantsField, (const char* pszLabel, int32_t* pnWrite), (pszLabel, pnWrite))             \
  M(IConnectorContext, 11, Reserved11, (), ())                                                                    \
  M(IConnectorContext, 12, GetFieldText, (const char* pszLabel, char** ppszValue), (pszLabel, ppszValue))         \
  M(IConnectorContext, 13, Reserved13, (), ())                                                                    \
  M(IConnectorContext, 14, Reserved14, (), ())                                                                    \
  M(IConnectorContext, 15, GetFieldCount, (int32_t* pnCount), (pnCount))                                          \
  M(IConnectorContext, 16, GetFieldByIndex, (int32_t nIndex, IField** ppField), (nIndex, ppField))

// One section. GetSectionName writes at most 63 characters and a NUL into the buffer that *ppszName points to
// (the caller presets the pointer to a buffer of at least 64 bytes).
#define NIMBO_METHODS_ISectionInfo(M)                                                                             \
  M(ISectionInfo, 1, Reserved1, (), ())                                                                           \
  M(ISectionInfo, 2, GetSectionType, (int32_t* pnSectionType), (pnSectionType))                                   \
  M(ISectionInfo, 3, GetSectionSubType, (int32_t* pnSectionSubType), (pnSectionSubType))                          \
  M(ISectionInfo, 4, Reserved4, (), ())                                                                           \
  M(ISectionInfo, 5, Reserved5, (), ())                                                                           \
  M(ISectionInfo, 6, GetSectionName, (char** ppszName), (ppszName))

// GetSystemText: a per-system text (engine-owned). GetSectionInfo hands out a reference the caller releases.
#define NIMBO_METHODS_ISectionServices(M)                                                                         \
  M(ISectionServices, 1, Reserved1, (), ())                                                                       \
  M(ISectionServices, 2, Reserved2, (), ())                                                                       \
  M(ISectionServices, 3, Reserved3, (), ())                                                                       \
  M(ISectionServices, 4, Reserved4, (), ())                                                                       \
  M(ISectionServices, 5, GetSystemText, (char** ppszText), (ppszText))                                            \
  M(ISectionServices, 6, Reserved6, (), ())                                                                       \
  M(ISectionServices, 7, GetSectionInfo,                                                                          \
    (int32_t nSectionType, int32_t nSectionSubType, ISectionInfo** ppSectionInfo),                                \
    (nSectionType, nSectionSubType, ppSectionInfo))

// The session: mode 1 = a session that moves data; unattended non-zero = no dialogs may be shown.
#define NIMBO_METHODS_ISessionInfo(M)                                                                             \
  M(ISessionInfo, 1, GetSessionMode, (int32_t* pnMode), (pnMode))                                                 \
  M(ISessionInfo, 2, Reserved2, (), ())                                                                           \
  M(ISessionInfo, 3, Reserved3, (), ())                                                                           \
  M(ISessionInfo, 4, Reserved4, (), ())                                                                           \
  M(ISessionInfo, 5, GetUnattended, (uint8_t* pbUnattended), (pbUnattended))

// Values by section and key. GetText hands out a copy from the task allocator (platform::com::taskAlloc;
// the caller frees it with taskFree) and its length. A missing value is a failure result. Lengths exclude
// the NUL. GetSubStorage hands out a nested scope with a reference the caller releases.
#define NIMBO_METHODS_IProfileValues(M)                                                                           \
  M(IProfileValues, 1, Reserved1, (), ())                                                                         \
  M(IProfileValues, 2, Reserved2, (), ())                                                                         \
  M(IProfileValues, 3, Reserved3, (), ())                                                                         \
  M(IProfileValues, 4, Reserved4, (), ())                                                                         \
  M(IProfileValues, 5, GetText, (const char* pszSection, const char* pszKey, char** ppszValue,                    \
                                 int32_t* pnLength), (pszSection, pszKey, ppszValue, pnLength))                   \
  M(IProfileValues, 6, GetInt, (const char* pszSection, const char* pszKey, int32_t* pnValue),                    \
    (pszSection, pszKey, pnValue))                                                                                \
  M(IProfileValues, 7, SetText, (const char* pszSection, const char* pszKey, const char* pszValue,                \
                                 int32_t nLength), (pszSection, pszKey, pszValue, nLength))                       \
  M(IProfileValues, 8, SetInt, (const char* pszSection, const char* pszKey, int32_t nValue),                      \
    (pszSection, pszKey, nValue))                                                                                 \
  M(IProfileValues, 9, Reserved9, (), ())                                                                         \
  M(IProfileValues, 10, GetSubStorage, (const char* pszName, IProfileValues** ppSubStorage),                      \
    (pszName, ppSubStorage))

// The engine storage without sections. GetText copies the value and a NUL into the caller's buffer; *pnLength
// is the buffer size in and the value's length out; a buffer too small gives 0x80040FA3 and the size needed
// (with the NUL) in *pnLength. SetText's length excludes the NUL. QueryInterface answers IProfileValues.
#define NIMBO_METHODS_IEngineStorage(M)                                                                           \
  M(IEngineStorage, 1, GetText, (const char* pszKey, char* pszBuffer, int32_t* pnLength),                         \
    (pszKey, pszBuffer, pnLength))                                                                                \
  M(IEngineStorage, 2, GetInt, (const char* pszKey, int32_t* pnValue), (pszKey, pnValue))                         \
  M(IEngineStorage, 3, SetText, (const char* pszKey, const char* pszValue, int32_t nLength),                      \
    (pszKey, pszValue, nLength))                                                                                  \
  M(IEngineStorage, 4, SetInt, (const char* pszKey, int32_t nValue), (pszKey, nValue))

// A folder of the engine's folder list (mail folders of the handheld).
#define NIMBO_METHODS_IEngineFolder(M)                                                                            \
  M(IEngineFolder, 1, Reserved1, (), ())                                                                          \
  M(IEngineFolder, 2, Reserved2, (), ())                                                                          \
  M(IEngineFolder, 3, Reserved3, (), ())                                                                          \
  M(IEngineFolder, 4, Reserved4, (), ())                                                                          \
  M(IEngineFolder, 5, Reserved5, (), ())                                                                          \
  M(IEngineFolder, 6, Reserved6, (), ())                                                                          \
  M(IEngineFolder, 7, Reserved7, (), ())                                                                          \
  M(IEngineFolder, 8, SetNumber, (int32_t nNumber), (nNumber))                                                    \
  M(IEngineFolder, 9, Reserved9, (), ())                                                                          \
  M(IEngineFolder, 10, SetName, (int32_t nSize, const char* pszName), (nSize, pszName))                           \
  M(IEngineFolder, 11, SetType, (int32_t nType), (nType))                                                         \
  M(IEngineFolder, 12, SetFlags, (int32_t nFlags), (nFlags))

// The engine's folder list, handed to IQueryFolders2::UpdateFolders. AddFolder hands out the new folder with
// a reference the caller releases, and its index.
#define NIMBO_METHODS_IEngineFolderList(M)                                                                        \
  M(IEngineFolderList, 1, Reserved1, (), ())                                                                      \
  M(IEngineFolderList, 2, Reserved2, (), ())                                                                      \
  M(IEngineFolderList, 3, Reserved3, (), ())                                                                      \
  M(IEngineFolderList, 4, Reserved4, (), ())                                                                      \
  M(IEngineFolderList, 5, AddFolder, (IEngineFolder** ppFolder, int32_t* pnIndex), (ppFolder, pnIndex))

// Folder services: the existing-folders object (or null, with a reference when not null) and the section type.
#define NIMBO_METHODS_IFolderServices(M)                                                                          \
  M(IFolderServices, 1, Reserved1, (), ())                                                                        \
  M(IFolderServices, 2, Reserved2, (), ())                                                                        \
  M(IFolderServices, 3, GetExistingFolders, (IUnknown** ppFolders), (ppFolders))                                  \
  M(IFolderServices, 4, Reserved4, (), ())                                                                        \
  M(IFolderServices, 5, GetSectionType, (int32_t* pnSectionType), (pnSectionType))

// An item found by IItemLookup: SetText stores a text for the item's identifier.
#define NIMBO_METHODS_IFolderItem(M)                                                                              \
  M(IFolderItem, 1, Reserved1, (), ())                                                                            \
  M(IFolderItem, 2, Reserved2, (), ())                                                                            \
  M(IFolderItem, 3, Reserved3, (), ())                                                                            \
  M(IFolderItem, 4, SetText, (const char* pszText, int32_t nId), (pszText, nId))

// The item of a folder list by identifier, with a reference the caller releases.
#define NIMBO_METHODS_IItemLookup(M)                                                                              \
  M(IItemLookup, 1, GetItem, (int32_t nId, IFolderItem** ppItem), (nId, ppItem))

// Why the engine queries the fields: 3 = run a connection test.
#define NIMBO_METHODS_IQueryFieldsInfo(M)                                                                         \
  M(IQueryFieldsInfo, 1, GetReason, (int32_t* pnReason), (pnReason))

// The options dialog's owner window (a 32-bit window handle).
#define NIMBO_METHODS_IOptionsInfo(M)                                                                             \
  M(IOptionsInfo, 1, GetOwnerWindow, (uint32_t* phwndOwner), (phwndOwner))

// The newer error log: a text report; LogWarning takes the same arguments and is kept as a warning.
#define NIMBO_METHODS_IErrorLog(M)                                                                                \
  M(IErrorLog, 1, LogError, (const char* pszFile, int32_t nLine, const char* pszText),                            \
    (pszFile, nLine, pszText))                                                                                    \
  M(IErrorLog, 2, LogWarning, (const char* pszFile, int32_t nLine, const char* pszText),                          \
    (pszFile, nLine, pszText))

// The older error log. LogErrorCode and LogErrorText return the HRESULT the reporting method then returns.
// LogErrorCode(file, line, 0, 0) is a trace entry that clears the last message id.
#define NIMBO_METHODS_ILegacyErrorLog(M)                                                                          \
  M(ILegacyErrorLog, 1, GetLastMessageId, (int32_t* pnMessageId), (pnMessageId))                                  \
  M(ILegacyErrorLog, 2, Reserved2, (), ())                                                                        \
  M(ILegacyErrorLog, 3, Reserved3, (), ())                                                                        \
  M(ILegacyErrorLog, 4, LogErrorCode, (const char* pszFile, int32_t nLine, int32_t lMessageId, HRESULT hr),       \
    (pszFile, nLine, lMessageId, hr))                                                                             \
  M(ILegacyErrorLog, 5, LogErrorText,                                                                             \
    (const char* pszFile, int32_t nLine, const char* pszText, int32_t lMessageId, HRESULT hr),                    \
    (pszFile, nLine, pszText, lMessageId, hr))

// ---- connector side ---------------------------------------------------------------------------------------

// One section of a connector. Out-texts stay the connector's until its next call on the object.
// BeginReadRecord ends the pass with a code whose low 16 bits are 4006 or 3001 (connectors::isEndOfRecords).
// EndImport's *plNewSyncStamp is read by connectors as well as written: the engine stores the new stamp
// there before the call (never -1, which connectors take for the close of an export). BeginWriteRecord and
// EndWriteRecord answer 1 for a record rejected or not written. EndWriteRecord writes the record's (new)
// unique identifier, NUL-terminated, into the nUniqueSize bytes at pszUniqueID.
#define NIMBO_METHODS_IConnector(M)                                                                               \
  M(IConnector, 1, Initialize, (IConnectorServices* pConnectorServices, char** ppszLineTerm),                     \
    (pConnectorServices, ppszLineTerm))                                                                           \
  M(IConnector, 2, Cleanup, (), ())                                                                               \
  M(IConnector, 3, BeginExport, (int32_t* plRecordCount, int32_t* pnSyncMode, int32_t lLastSyncStamp),            \
    (plRecordCount, pnSyncMode, lLastSyncStamp))                                                                  \
  M(IConnector, 4, EndExport, (int32_t nResult), (nResult))                                                       \
  M(IConnector, 5, BeginImport, (), ())                                                                           \
  M(IConnector, 6, EndImport, (int32_t nResult, int32_t* plNewSyncStamp), (nResult, plNewSyncStamp))              \
  M(IConnector, 7, BeginReadRecord, (int32_t* pnExportStatus, char** ppszUniqueID, char** ppszRecordID),          \
    (pnExportStatus, ppszUniqueID, ppszRecordID))                                                                 \
  M(IConnector, 8, EndReadRecord, (), ())                                                                         \
  M(IConnector, 9, BeginWriteRecord, (int32_t nImportStatus, const char* pszUniqueID,                             \
                                      const char* pszRecordID), (nImportStatus, pszUniqueID, pszRecordID))        \
  M(IConnector, 10, EndWriteRecord, (int32_t nImportStatus, int32_t nUniqueSize, char* pszUniqueID,               \
                                     const char* pszRecordID),                                                    \
    (nImportStatus, nUniqueSize, pszUniqueID, pszRecordID))                                                       \
  M(IConnector, 11, DeleteRecord, (const char* pszUniqueID, const char* pszRecordID),                             \
    (pszUniqueID, pszRecordID))                                                                                   \
  M(IConnector, 12, ReadField, (IField* pField, char** ppszValue), (pField, ppszValue))                           \
  M(IConnector, 13, WriteField, (IField* pField, const char* pszValue), (pField, pszValue))                       \
  M(IConnector, 14, BeginReadRecordByID, (int32_t* pnExportStatus, const char* pszUniqueID),                      \
    (pnExportStatus, pszUniqueID))                                                                                \
  M(IConnector, 15, CanPutRepeat, (IRepeat* pRepeat, uint8_t* pbCanPutRepeat), (pRepeat, pbCanPutRepeat))         \
  M(IConnector, 16, PutRepeat, (IRepeat* pRepeat), (pRepeat))                                                     \
  M(IConnector, 17, GetRepeat, (IRepeat* pRepeat), (pRepeat))                                                     \
  M(IConnector, 18, CommitRecord, (const char* pszUniqueID), (pszUniqueID))                                       \
  M(IConnector, 19, BeginCleanseRecord, (), ())                                                                   \
  M(IConnector, 20, EndCleanseRecord, (), ())                                                                     \
  M(IConnector, 21, CleanseField, (IField* pField, const char* pszValue, char** ppszNewValue),                    \
    (pField, pszValue, ppszNewValue))                                                                             \
  M(IConnector, 22, CleanseRepeat, (IRepeat* pRepeat), (pRepeat))                                                 \
  M(IConnector, 23, CleanseExclusions, (int32_t* plExDates, int32_t* pnExDates, int32_t nMaxDates),               \
    (plExDates, pnExDates, nMaxDates))                                                                            \
  M(IConnector, 24, BeginSortPassOne, (int32_t lRecords), (lRecords))                                             \
  M(IConnector, 25, UnloadRecordPassOne, (int32_t lRecordIndex, int32_t lRecordOutcome),                          \
    (lRecordIndex, lRecordOutcome))                                                                               \
  M(IConnector, 26, BeginSortPassTwo, (), ())                                                                     \
  M(IConnector, 27, UnloadRecordPassTwo, (int32_t* plRecordIndex), (plRecordIndex))                               \
  M(IConnector, 28, EndSortedUnload, (), ())

// SelectFolder and five methods whose meaning lies with the handheld connector (which answers S_OK).
#define NIMBO_METHODS_IConnector2(M)                                                                              \
  M(IConnector2, 29, SelectFolder, (int32_t nFolder), (nFolder))                                                  \
  M(IConnector2, 30, Reserved30, (), ())                                                                          \
  M(IConnector2, 31, Reserved31, (), ())                                                                          \
  M(IConnector2, 32, Reserved32, (intptr_t a1, intptr_t a2), (a1, a2))                                            \
  M(IConnector2, 33, Reserved33, (intptr_t a1, intptr_t a2), (a1, a2))                                            \
  M(IConnector2, 34, Reserved34, (intptr_t a1, intptr_t a2, intptr_t a3), (a1, a2, a3))

#define NIMBO_METHODS_IQueryFields(M)                                                                             \
  M(IQueryFields, 1, Initialize, (IQueryFieldsServices* pFieldServices), (pFieldServices))                        \
  M(IQueryFields, 2, UpdateFields, (IFieldList* pCurrentFieldList, IFieldList* pNewFieldList),                    \
    (pCurrentFieldList, pNewFieldList))                                                                           \
  M(IQueryFields, 3, Cleanup, (), ())

// GetFolders hands out a list that stays the connector's until its next call on the object.
#define NIMBO_METHODS_IQueryFolders(M)                                                                            \
  M(IQueryFolders, 1, Initialize, (IQueryFoldersServices* pFolderServices), (pFolderServices))                    \
  M(IQueryFolders, 2, GetFolders, (SFolderInfoList** ppFolderInfoList), (ppFolderInfoList))                       \
  M(IQueryFolders, 3, Cleanup, (), ())

#define NIMBO_METHODS_IQueryFolders2(M)                                                                           \
  M(IQueryFolders2, 1, Initialize, (IServices* pServices), (pServices))                                           \
  M(IQueryFolders2, 2, UpdateFolders, (IEngineFolderList* pFolderList), (pFolderList))                            \
  M(IQueryFolders2, 3, Cleanup, (), ())

#define NIMBO_METHODS_IConnectorOptions(M)                                                                        \
  M(IConnectorOptions, 1, Initialize, (IConnectorOptionsServices* pConnectorOptionsServices),                     \
    (pConnectorOptionsServices))                                                                                  \
  M(IConnectorOptions, 2, DoOptions, (), ())                                                                      \
  M(IConnectorOptions, 3, Cleanup, (), ())

// The handheld connector's options: apply the choices record (the handheld's layout) for a user and the
// link server's class; method 5 does nothing; the HotSync Manager set-up check.
#define NIMBO_METHODS_IConnectorOptions2(M)                                                                       \
  M(IConnectorOptions2, 4, ApplyHandheldOptions,                                                                  \
    (const void* pChoices, intptr_t nUnused, const char* pszUserName, const GUID* pGuid),                         \
    (pChoices, nUnused, pszUserName, pGuid))                                                                      \
  M(IConnectorOptions2, 5, Reserved5, (), ())                                                                     \
  M(IConnectorOptions2, 6, CheckHotSyncSetup, (), ())

// The text of a connector-own failure code (facility 1000). *pnSize: buffer size in, text length out.
#define NIMBO_METHODS_IErrorText(M)                                                                               \
  M(IErrorText, 1, GetErrorText, (HRESULT hr, int32_t* pnSize, char* pszText), (hr, pnSize, pszText))

// The connector's field-definition table. GetTable: *pcbSize is the buffer size in and the table size out.
#define NIMBO_METHODS_ITableProvider(M)                                                                           \
  M(ITableProvider, 1, Init, (IServices* pServices), (pServices))                                                 \
  M(ITableProvider, 2, GetTable, (uint32_t* pcbSize, void* pBuffer), (pcbSize, pBuffer))                          \
  M(ITableProvider, 3, GetTableSize, (int32_t* pcbSize), (pcbSize))                                               \
  M(ITableProvider, 4, Term, (), ())

// The manager: riid is ignored; each part is handed out with a reference for the caller, or null with
// success when the connector has none. BeginSession keeps the session services without a reference.
#define NIMBO_METHODS_IConnectorManager(M)                                                                        \
  M(IConnectorManager, 1, GetConnector, (const GUID* riid, int32_t nSection, int32_t nSectionSubType,             \
                                         IConnector** ppConnectorInterface),                                      \
    (riid, nSection, nSectionSubType, ppConnectorInterface))                                                      \
  M(IConnectorManager, 2, GetQueryFields, (const GUID* riid, int32_t nSection, int32_t nSectionSubType,           \
                                           IQueryFields** ppQueryFieldsInterface),                                \
    (riid, nSection, nSectionSubType, ppQueryFieldsInterface))                                                    \
  M(IConnectorManager, 3, GetQueryFolders, (const GUID* riid, int32_t nSection, int32_t nSectionSubType,          \
                                            IQueryFolders** ppQueryFoldersInterface),                             \
    (riid, nSection, nSectionSubType, ppQueryFoldersInterface))                                                   \
  M(IConnectorManager, 4, GetConnectorOptions, (const GUID* riid, int32_t nSection, int32_t nSectionSubType,      \
                                                IConnectorOptions** ppConnectorOptionsInterface),                 \
    (riid, nSection, nSectionSubType, ppConnectorOptionsInterface))                                               \
  M(IConnectorManager, 5, BeginSession, (uint32_t* phSession, ISessionServices* pSessionServices),                \
    (phSession, pSessionServices))                                                                                \
  M(IConnectorManager, 6, EndSession, (uint32_t hSession), (hSession))

#define NIMBO_METHODS_IConnectorManager2(M)                                                                       \
  M(IConnectorManager2, 7, GetQueryFolders2, (const GUID* riid, int32_t nSection, int32_t nSectionSubType,        \
                                              IQueryFolders2** ppQueryFolders2Interface),                         \
    (riid, nSection, nSectionSubType, ppQueryFolders2Interface))                                                  \
  M(IConnectorManager2, 8, GetTableProvider, (const GUID* riid, int32_t nSection, int32_t nSectionSubType,        \
                                              ITableProvider** ppTableProvider),                                  \
    (riid, nSection, nSectionSubType, ppTableProvider))

// ---- the system's other COM classes ------------------------------------------------------------------------

// The Organizer connector's options dialog (OptPanelServer): runs it modally; *pLresult is never written.
// Answers 0 once the dialog ran, -1 when it could not be created.
#define NIMBO_METHODS_IDoOptionsDlg(M)                                                                            \
  M(IDoOptionsDlg, 1, DoOptionsDlg, (int32_t* pLresult), (pLresult))

// The HotSync link server: runs the engine for one handheld section at a time inside HotSync Manager's process.
// Startup begins the engine session (hParentInst is the caller's module instance, passed on to the engine);
// Shutdown ends it and the online session; TranslateSection runs the section whose bit nType names;
// GetErrorText gives the engine's text of a failure (*pnSize: the buffer size in, the text's length out).
#define NIMBO_METHODS_ILinkServer(M)                                                                              \
  M(ILinkServer, 1, Startup, (uint32_t hParentWnd, void* hParentInst, int32_t cbUserDirSize,                      \
    const char* pszUserDir, int32_t bAllConfigsInUserDir),                                                        \
    (hParentWnd, hParentInst, cbUserDirSize, pszUserDir, bAllConfigsInUserDir))                                   \
  M(ILinkServer, 2, Shutdown, (), ())                                                                             \
  M(ILinkServer, 3, TranslateSection, (int32_t cbUserDirSize, const char* pszUserDir, int32_t bLocalSync,         \
    int32_t cbLogFileSize, const char* pszLogFile, int32_t nType),                                                \
    (cbUserDirSize, pszUserDir, bLocalSync, cbLogFileSize, pszLogFile, nType))                                    \
  M(ILinkServer, 4, GetErrorText, (HRESULT hError, int32_t* pnSize, char* pszErrorTxt), (hError, pnSize, pszErrorTxt))

// ---- the Organizer connector and its API wrapper ----------------------------------------------------------

// The session record the Organizer connector owns and VerdelApi uses in place (organizer/api/verdel_api.h).
struct OrgSessionSettings;

// The Organizer API wrapper (VerdelApi.DLL). Texts are 8-bit; an out-text points into the object's output
// buffer and stays valid until its next call; where a method writes "into the buffer of" a pointer argument
// the caller passes that buffer. Failures are reported to the ILegacyErrorLog taken at StartUp and answered
// with what the log returned.
#define NIMBO_METHODS_IVerdelApi(M)                                                                               \
  M(IVerdelApi, 1, StartUp, (char* pszUserID, char* pszPassword, OrgSessionSettings* oSess, char bIEFlag,          \
                             IUtility* pUtility),                                                                \
    (pszUserID, pszPassword, oSess, bIEFlag, pUtility))                                                          \
  M(IVerdelApi, 2, ShutDown, (uint32_t lSyncDate), (lSyncDate))                                                   \
  M(IVerdelApi, 3, SetRecordType, (int32_t nRecordType, int32_t nSubRecordType, unsigned char* pszSection,        \
                                   char bUpdate),                                                                \
    (nRecordType, nSubRecordType, pszSection, bUpdate))                                                          \
  M(IVerdelApi, 4, SetSyncMode, (uint32_t lSyncDate, int32_t* pnSyncMode), (lSyncDate, pnSyncMode))               \
  M(IVerdelApi, 5, SetFilters, (char* pszStartDate, char* pszEndDate, char* pszDataFilter, int32_t nTodoRange),   \
    (pszStartDate, pszEndDate, pszDataFilter, nTodoRange))                                                       \
  M(IVerdelApi, 6, GetRecordCount, (int32_t* plRecords), (plRecords))                                             \
  M(IVerdelApi, 7, GetNextRecord, (int32_t* pnRecordStatus, char** ppszRecordID, char** ppszUniqueID),            \
    (pnRecordStatus, ppszRecordID, ppszUniqueID))                                                                \
  M(IVerdelApi, 8, GetRecordID, (char** ppszRecordID), (ppszRecordID))                                            \
  M(IVerdelApi, 9, FindRecord, (char* pszRecordID), (pszRecordID))                                                \
  M(IVerdelApi, 10, DeleteRecord, (char* pszRecordID), (pszRecordID))                                             \
  M(IVerdelApi, 11, CreateRecord, (), ())                                                                         \
  M(IVerdelApi, 12, AddRecord, (char** ppszRecordID), (ppszRecordID))                                             \
  M(IVerdelApi, 13, PutRecord, (), ())                                                                            \
  M(IVerdelApi, 14, CommitRecord, (char* pszRecordID), (pszRecordID))                                             \
  M(IVerdelApi, 15, GetField, (char* pszFieldLabel, int32_t nDataType, char** ppszFieldData),                     \
    (pszFieldLabel, nDataType, ppszFieldData))                                                                   \
  M(IVerdelApi, 16, GetRepeatInfo, (IRepeat* pRepeat), (pRepeat))                                                 \
  M(IVerdelApi, 17, PutRepeatInfo, (IRepeat* pRepeat), (pRepeat))                                                 \
  M(IVerdelApi, 18, CanPutRepeat, (IRepeat* pRepeat, char* pbCanPutRepeat), (pRepeat, pbCanPutRepeat))            \
  M(IVerdelApi, 19, PutField, (char* pszFieldLabel, int32_t nDataType, char* pszFieldData),                       \
    (pszFieldLabel, nDataType, pszFieldData))                                                                    \
  M(IVerdelApi, 20, CloseApi, (), ())                                                                             \
  M(IVerdelApi, 21, EndWriteRecord, (int32_t nImportStatus, int32_t nSize, char* ppszUniqueID, char* pszRecordID), \
    (nImportStatus, nSize, ppszUniqueID, pszRecordID))                                                           \
  M(IVerdelApi, 22, BeginWriteRecord, (int32_t nImportStatus, char* ppszUniqueID, char* pszRecordID),             \
    (nImportStatus, ppszUniqueID, pszRecordID))                                                                  \
  M(IVerdelApi, 23, CleanseField, (char* pszFieldLabel, int32_t nDataType, char* pInValue, char** ppszValue),     \
    (pszFieldLabel, nDataType, pInValue, ppszValue))                                                             \
  M(IVerdelApi, 24, EndReadRecord, (), ())                                                                        \
  M(IVerdelApi, 25, EndCleanseRecord, (), ())                                                                     \
  M(IVerdelApi, 26, BeginCleanseRecord, (), ())                                                                   \
  M(IVerdelApi, 27, GetUniqueID, (char** ppszUniqueID), (ppszUniqueID))                                           \
  M(IVerdelApi, 28, ToOrgSectionType, (int32_t nRecordType, int32_t nSubRecordType, int32_t* OrgSectionID),       \
    (nRecordType, nSubRecordType, OrgSectionID))                                                                 \
  M(IVerdelApi, 29, ValidateSingleTodoDate, (unsigned char* pszFieldLabel), (pszFieldLabel))

// clang-format on
