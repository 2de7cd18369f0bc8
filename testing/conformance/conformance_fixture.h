// File: testing/conformance/conformance_fixture.h
// The connector conformance suite: one parameterised GoogleTest suite (connector_conformance_test.cpp) that
// drives a connector's manager and section objects over COM, with the engine's service objects
// (engine/services.h) in place of a pair run, the way the engine drives every connector: open (BeginSession,
// GetConnector, Initialize), enumerate (BeginExport, BeginReadRecord, ReadField, GetRepeat), add, change and
// delete (BeginImport, BeginWriteRecord, WriteField, PutRepeat, EndWriteRecord, DeleteRecord), cleanse, close
// (EndImport, Cleanup, EndSession), and a failure injected at each call in turn.
//
// A connector that runs against a stand-in library joins with a file its project_connector(… STANDIN s
// CONFORMANCE file) call names (cmake/project_targets.cmake), holding a backend that names its module and
// manager and states its Traits, and one line:
//
//   class AddressBook final : public conformance::StandInBackend { … };
//   NIMBO_CONFORMANCE_INSTANCE(OexLink5, wab32, AddressBook)
//
// The stand-in is installed (outside::<s>::install, from NIMBO_STANDIN_DIR) before each test, and the Nth call
// fails through its fault switch (outside/common/fault_switch.h). A connector without a stand-in writes a
// Backend of its own (start, failAtCall) and instantiates the suite with INSTANTIATE_TEST_SUITE_P.
// Fields are chosen by map code from the connector's own table (its ITableProvider, or the RCDATA table of its
// module when the manager has none), so no label is written here.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "connectors/common/codes.h"
#include "connectors/common/field_table.h"
#include "connectors/common/interfaces.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "outside/common/fault_switch.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "testing/home.h"

namespace conformance {

// Field values of a record by map code.
using Values = std::map<int32_t, std::string>;

// A value the connector changes when it cleanses it, and the value it keeps.
struct CleanseCase {
  std::string name;
  int32_t mapCode = 0;
  std::string given;
  std::string kept;
};

// The repeat a connector that keeps repeats gets back as it was put (weekly on day of week `dayOfWeek`).
struct RepeatCase {
  int32_t section = connectors::kSectionCalendar;
  Values record;  // the fields of the repeating record
  int32_t type = 2, frequency = 1, dayOfWeek = 6, startDate = 0;
};

// Where connectors legitimately differ.
struct Traits {
  int32_t section = connectors::kSectionAddressBook;  // the section most cases use
  // Three text fields of that section every connector keeps: the key (first changed by the cases), another, and
  // one no change writes.
  int32_t keyCode = 21020;    // last name
  int32_t otherCode = 21035;  // first name
  int32_t thirdCode = 21460;  // birthday (a date, YYYYMMDD)
  // A full export (last stamp 0) names each record by the identifier the connector handed out for it; a
  // connector that starts its history afresh at a full export (the online one) hands out new identifiers there.
  bool fullExportKeepsIds = true;
  std::vector<CleanseCase> cleanse;   // besides the plain value every connector keeps as it is
  std::optional<RepeatCase> repeats;  // nullopt: CanPutRepeat answers 0 in the section
  // Map codes whose values the connector derives from the others (the address book's display name): not
  // compared when a record is read back.
  std::set<int32_t> derived;
  // The connector reports its failures as texts through IErrorLog::LogError, which answers S_OK: those
  // entries count as its reports.
  bool reportsThroughErrorLog = false;
  // The data file the engine names for the side (IConnectorContext::GetDataFile), in the test's home; empty:
  // none.
  std::string dataFile;
};

// One connector under test, made fresh for each test (in the test's platform home).
class Backend {
 public:
  virtual ~Backend() = default;
  // Registers the connector's module and starts the program it talks to; may fail the test.
  virtual void start() = 0;
  virtual CLSID manager() const = 0;
  virtual cvengine::Storage& storage() = 0;
  virtual std::string scope() const = 0;
  // Makes the Nth call counted by the outside program's fault rules fail once (0: no fault). The count starts
  // with this call.
  virtual void failAtCall(int64_t n) = 0;
  virtual Traits traits() const = 0;
};

struct Instance {
  std::string name;
  std::function<std::unique_ptr<Backend>()> make;
};
inline void PrintTo(const Instance& instance, std::ostream* os) { *os << instance.name; }
inline std::string nameOf(const ::testing::TestParamInfo<Instance>& info) { return info.param.name; }

// A connector module registered by comreg, with an engine store of its own in the test's home.
class RegisteredModule : public Backend {
 public:
  RegisteredModule(std::string module, CLSID manager) : module_(std::move(module)), manager_(manager) {}
  void start() override {
    auto reg = ::testing::registerModules({module_});
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto store = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*store));
  }
  CLSID manager() const override { return manager_; }
  cvengine::Storage& storage() override { return store_->storage(); }
  std::string scope() const override { return cvengine::storageScope(1, 'B', "default"); }

 private:
  std::string module_;
  CLSID manager_;
  std::unique_ptr<cvengine::Store> store_;
};

// A connector module over a stand-in library: before each test the module is registered and the stand-in
// installed in the test's home; the Nth call the stand-in counts fails through its fault switch.
class StandInBackend : public RegisteredModule {
 public:
  using Install = std::function<platform::Result<std::string>(const platform::Home&, const std::string&)>;
  using RegisteredModule::RegisteredModule;

  // Set by NIMBO_CONFORMANCE_INSTANCE: the stand-in's name, its build folder and how to install it.
  void useStandIn(std::string name, std::string folder, Install install) {
    standIn_ = std::move(name);
    folder_ = std::move(folder);
    install_ = std::move(install);
  }
  void start() override {
    RegisteredModule::start();
    auto installed = install_(platform::Home::current(), folder_);
    ASSERT_TRUE(installed.ok()) << standIn_ << ": " << installed.error().text();
  }
  void failAtCall(int64_t n) override {
    auto control = outside::Control::open(platform::Home::current(), standIn_);
    ASSERT_TRUE(control.ok()) << control.error().text();
    ASSERT_TRUE(outside::clearFault(*control).ok());
    if (n > 0) {
      auto set = outside::setFault(*control, outside::FaultSetting{outside::FaultSetting::Counted::kCall, n});
      ASSERT_TRUE(set.ok()) << set.error().text();
    }
  }

 private:
  std::string standIn_, folder_;
  Install install_;
};

// The conformance instance of a connector over a stand-in (see the top of this file).
#define NIMBO_CONFORMANCE_INSTANCE(connector, standin, backend)                                   \
  namespace conformance {                                                                       \
  INSTANTIATE_TEST_SUITE_P(                                                                     \
      connector, ConnectorConformance,                                                          \
      ::testing::Values(Instance{#connector,                                                    \
                                 [] {                                                           \
                                   auto made = std::make_unique<backend>();                     \
                                   made->useStandIn(#standin, NIMBO_STANDIN_DIR,                \
                                                    [](const platform::Home& home,              \
                                                       const std::string& folder) {             \
                                                      return ::outside::standin::install(home,  \
                                                                                         folder); \
                                                    });                                         \
                                   return std::unique_ptr<Backend>(std::move(made));            \
                                 }}),                                                           \
      nameOf);                                                                                  \
  }

// A record as an export lists it.
struct Exported {
  std::string uid;
  int32_t status = 0;
  Values values;
  std::vector<int32_t> occurrences;  // the first dates of its repeat; empty without one
};

class ConnectorConformance : public ::testing::PlatformHomeTest, public ::testing::WithParamInterface<Instance> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A run over one section; the first failing call ends it (the calls after it do nothing) and is kept in
  // failed_ and failedAt_. close() always ends the connector and the session.
  void open(int32_t section);
  std::vector<Exported> exportAll(int32_t lastStamp);
  void beginImport();
  std::string add(const Values& values, IRepeat* repeat = nullptr);
  void modify(const std::string& uid, const Values& values);
  void remove(const std::string& uid);
  void close();
  // The cleansed value of one field (the given value when the connector leaves it).
  std::string cleanse(int32_t mapCode, const std::string& value);
  bool canPutRepeat(IRepeat* repeat);

  // A whole run: full export of the section, closed; fails the test when a call failed.
  std::vector<Exported> snapshot(int32_t section);
  // Error-log entries that report a failure.
  size_t failureReports() const;
  std::string logText() const;

  const connectors::table::Field* fieldOf(int32_t mapCode) const;
  bool ok() const { return failed_ == S_OK; }
  void resetRun() {
    failed_ = S_OK;
    failedAt_.clear();
  }

  std::unique_ptr<Backend> backend_;
  Traits traits_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  platform::com::ComPtr<IConnectorManager> manager_;
  connectors::table::Table table_;
  int32_t section_ = 0;
  platform::com::ComPtr<IConnector> connector_;
  uint32_t session_ = 0;
  bool inSession_ = false;
  int32_t stamp_ = 0;
  HRESULT failed_ = S_OK;
  std::string failedAt_;

 private:
  bool call(const char* what, HRESULT hr);
  void write(const Values& values, IRepeat* repeat);
  std::string endWrite(int32_t status, const std::string& uid);
};

}  // namespace conformance
