// File: connectors/common/table_provider.h
// The object through which a connector hands its field-definition table to the engine: ITableProvider over
// the resource "_FERO_ITB_TABLE_" (RCDATA) of the connector's resource library, and the names of the two
// table resources.
//
// The library file is read at each GetTable and GetTableSize, never kept open, so it need not stay loaded.
// The engine asks for the size first and then offers a buffer of at least that size.
#pragma once

#include <string>
#include <string_view>

#include "connectors/common/failure_report.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/shim.h"
#include "platform/com/com.h"

namespace connectors {

inline constexpr std::string_view kTableResource = "_FERO_ITB_TABLE_";
inline constexpr std::string_view kEnabledProductsResource = "_FERO_ITB_ENABLED_PRODUCTS_";

// Reads the resource library libraryFile beside the connector module at connectorModulePath into the process's cache
// of resource files, so that a TableProvider over that library made later in the process finds it read and decoded
// (the online connector's decode is some 0.12 million instructions). For a program's start thread, ahead of the
// engine's registration of the connector on the main thread. Nothing when either is empty; a library that cannot
// be read is left for the provider to report.
void readTableAhead(std::string_view connectorModulePath, std::string_view libraryFile);

// QueryInterface answers IUnknown and ITableProvider only (anything else: E_NOINTERFACE, null).
class TableProvider final : public platform::com::Object<TableProvider, Shim<TableProvider, ITableProvider>> {
 public:
  // libraryPath: the connector's resource library (resourceLibraryPath); reportSource: the source name of
  // its reports ("Translator\RVNXlatorQueryTables").
  TableProvider(std::string libraryPath, std::string reportSource);

  // What a buffer smaller than the table does to *pcbSize: zeroed (the default, as after every failure), or
  // left as the caller gave it (the handheld connector's providers).
  enum class ShortBuffer { kZeroSize, kKeepSize };
  void setShortBuffer(ShortBuffer mode) { shortBuffer_ = mode; }

  // Releases what an earlier Init kept, keeps pServices (with a reference), obtains IUtility and the error
  // logs from it, and asks the services for ITableServices. When that is refused: reports (source, line,
  // 4031, the refusal's code) and returns the report's result (the refusal's code, or 0x80040FBF when it
  // answered success without an object, when there is no log). E_POINTER for null services.
  Answer doInit(IServices* pServices);
  // Copies the table whole into pBuffer and sets *pcbSize to its size. Library or resource missing, or the
  // resource empty: E_FAIL; *pcbSize smaller than the table: 0x80040FA3 with the buffer untouched; a null
  // argument: E_POINTER. *pcbSize is 0 after every failure, except 0x80040FA3 under ShortBuffer::kKeepSize.
  Answer doGetTable(uint32_t* pcbSize, void* pBuffer);
  // The table's size in bytes, its NUL bytes included. Library or resource missing, or size 0: E_FAIL and
  // *pcbSize 0; E_POINTER for a null pointer.
  Answer doGetTableSize(int32_t* pcbSize);
  // Releases the error logs, the utility, the table services and the services; S_OK.
  Answer doTerm();
  // A failure caught at the COM boundary goes to the engine's log under the report source.
  void reportBoundaryFailure(std::string_view method, const platform::Error& error) {
    report_.boundary(reportSource_.c_str(), method, error);
  }

 private:
  ~TableProvider() = default;
  friend class platform::com::Object<TableProvider, Shim<TableProvider, ITableProvider>>;

  // The table's bytes, or an empty text when the library or resource is missing.
  std::string readTable() const;

  std::string libraryPath_;
  std::string reportSource_;
  platform::com::ComPtr<IServices> services_;
  platform::com::ComPtr<ITableServices> tableServices_;
  FailureReporter report_;
  ShortBuffer shortBuffer_ = ShortBuffer::kZeroSize;
};

}  // namespace connectors
