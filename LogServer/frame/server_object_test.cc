/*
 * Tests the log server object's COM identity and lifecycle. The first tests create a server alone
 * and check interface navigation, error-info support, the calls allowed before initialisation, and
 * the version info with its fallbacks. The fixture loads a scripted controller and kernel from a
 * built module through a temporary registry. SInitServer can then find the kernel as a running
 * object, advise and connect to it, and publish the server. The fake kernel's counters and the
 * runtime log text show what each lifecycle call did.
 */
#include "frame/server_object.h"

#include <gtest/gtest.h>

#include "frame/testing/fake_runtime.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "resources/resources.h"
#include "testing/temp_registry.h"
#include "runtime/kernel_link.h"

namespace kxls {
namespace {

using kx::ComPtr;

// Attach takes over the one reference Create hands out without adding another, so the server is
// deleted when the ComPtr goes.
ComPtr<CKXEInterface> NewServer() {
  CKXEInterface* raw = nullptr;
  EXPECT_EQ(CKXEInterface::Create(&raw), S_OK);
  return ComPtr<CKXEInterface>::Attach(raw);
}

// Returns the identity pointer after releasing the reference QueryInterface took; it serves only
// for comparison, while the caller holds another reference.
IUnknown* IdentityOf(IUnknown* p) {
  IUnknown* id = nullptr;
  EXPECT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id)), S_OK);
  id->Release();
  return id;
}

// Counts occurrences, overlapping ones included, since each search resumes one past the last hit:
// Count("aaa", "aa") is 2. The lifecycle tests use it to require exactly one report.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(ServerObject, AnswersEveryInterfaceWithOneIdentity) {
  kxtest::TempRegistry registry;
  auto server = NewServer();
  struct Case {
    const char* name;
    const IID* iid;
  };
  // Every interface, IMarshal through the aggregated marshaler included, must lead back to the
  // same IUnknown.
  const Case cases[] = {
      {"IKXHistoricalLogNotes", &IID_IKXHistoricalLogNotes},
      {"IKXHistoricalLogs2", &IID_IKXHistoricalLogs2},
      {"IKXHistoricalLogs", &IID_IKXHistoricalLogs},
      {"IKXLogging", &IID_IKXLogging},
      {"IKXLogConfig", &IID_IKXLogConfig},
      {"IKXEvents", &IID_IKXEvents},
      {"IKXService", &IID_IKXService},
      {"ISupportErrorInfo", &IID_ISupportErrorInfo},
      {"IConnectionPointContainer", &IID_IConnectionPointContainer},
      {"IKXLogNoteHistory", &IID_IKXLogNoteHistory},
      {"IKXLogSealVerify", &IID_IKXLogSealVerify},
      {"IMarshal", &IID_IMarshal},
      {"IUnknown", &IID_IUnknown},
  };
  IUnknown* identity = server->Identity();
  EXPECT_EQ(static_cast<void*>(identity),
            static_cast<void*>(static_cast<IKXHistoricalLogNotes*>(server.get())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IUnknown* p = nullptr;
    ASSERT_EQ(server->QueryInterface(*c.iid, reinterpret_cast<void**>(&p)), S_OK);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(IdentityOf(p), identity);
    p->Release();
  }
}

TEST(ServerObject, HistoricalLogsAndLogs2AreOnePointer) {
  kxtest::TempRegistry registry;
  auto server = NewServer();
  ComPtr<IKXHistoricalLogs> logs;
  ComPtr<IKXHistoricalLogs2> logs2;
  ASSERT_EQ(server->QueryInterface(IID_IKXHistoricalLogs, logs.PutVoid()), S_OK);
  ASSERT_EQ(server->QueryInterface(IID_IKXHistoricalLogs2, logs2.PutVoid()), S_OK);
  // IKXHistoricalLogs and IKXHistoricalLogs2 are served by one pointer, so a client may use
  // either.
  EXPECT_EQ(static_cast<void*>(logs.get()), static_cast<void*>(logs2.get()));
}

TEST(ServerObject, RefusesDispatchUnknownIidsAndNullOut) {
  kxtest::TempRegistry registry;
  auto server = NewServer();
  const IID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // IDispatch, an invented IID and the two event interfaces, which are offered only as connection
  // points, are refused; p starts non-null to show that a refusal clears it.
  for (const IID* iid : {&IID_IDispatch, &unknown, &IID_IKXLogEvents, &IID_IKXServiceEvents}) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(server->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(server->QueryInterface(IID_IKXService, nullptr), E_POINTER);
}

TEST(ServerObject, SupportsErrorInfoOnlyForTheServiceInterface) {
  kxtest::TempRegistry registry;
  auto server = NewServer();
  EXPECT_EQ(server->InterfaceSupportsErrorInfo(IID_IKXService), S_OK);
  EXPECT_EQ(server->InterfaceSupportsErrorInfo(IID_IKXLogging), S_FALSE);
  EXPECT_EQ(server->InterfaceSupportsErrorInfo(IID_IKXHistoricalLogs2), S_FALSE);
}

TEST(ServerLifecycle, BeforeInitPingIsDownAndExitAndShutDownDoNothing) {
  kxtest::TempRegistry registry;
  auto server = NewServer();
  // live starts at 4711 and state at SERVER_ACTIVE so that writes show. Before initialisation
  // SPing sets the state to SERVER_DOWN, leaves the counter untouched and accepts a null for
  // either output.
  LONG live = 4711;
  tagSERVER_STATE state = SERVER_ACTIVE;
  EXPECT_EQ(server->SPing(&live, nullptr), S_OK);
  EXPECT_EQ(server->SPing(&live, &state), S_OK);
  EXPECT_EQ(state, SERVER_DOWN);
  EXPECT_EQ(live, 4711);
  // Exit and shut-down in either mode return S_FALSE while nothing was initialised.
  EXPECT_EQ(server->SExitServer(), S_FALSE);
  EXPECT_EQ(server->SShutDown(0), S_FALSE);
  EXPECT_EQ(server->SShutDown(1), S_FALSE);
  EXPECT_EQ(server->SPing(nullptr, &state), S_OK);
  EXPECT_EQ(state, SERVER_DOWN);
}

TEST(ServerLifecycle, VersionInfoAndItsFallbacks) {
  kxtest::TempRegistry registry;
  auto server = NewServer();
  kx::BStr description, version;
  ASSERT_EQ(server->SVersionInfo(description.Put(), version.Put()), S_OK);
  EXPECT_EQ(description.Utf8(), "Protokollserver");
  EXPECT_EQ(version.Utf8(), "7.30.001");

  // A module whose version block lacks the German string table.
  static constexpr VersionString kEnglish[] = {{u"FileDescription", u"Log server"}};
  static constexpr VersionStringTable kTables[] = {{u"040904b0", kEnglish, 1}};
  static constexpr VersionResource kOther = {kTables, 1};
  OverrideVersionResourceForTesting(&kOther);
  ASSERT_EQ(server->SVersionInfo(description.Put(), version.Put()), S_OK);
  // Without the German table both outputs get fixed fallback strings, yet the call still succeeds.
  EXPECT_EQ(description.Utf8(), "Protokollserver f\xC3\xBCr KestrixStudio");
  EXPECT_EQ(version.Utf8(), "X.XX.XXX");

  // A module without a version block leaves both outputs untouched.
  OverrideVersionResourceForTesting(nullptr);
  BSTR d = reinterpret_cast<BSTR>(0x10), v = reinterpret_cast<BSTR>(0x20);
  EXPECT_EQ(server->SVersionInfo(&d, &v), S_FALSE);
  EXPECT_EQ(d, reinterpret_cast<BSTR>(0x10));
  EXPECT_EQ(v, reinterpret_cast<BSTR>(0x20));
  // The real resource is restored before the null-pointer check, so the last call runs against it.
  RestoreVersionResource();

  EXPECT_EQ(server->SVersionInfo(nullptr, version.Put()), E_POINTER);
}

TEST(ServerLifecycle, InitWithoutControllerReportsOnceAndStaysDown) {
  kxtest::TempRegistry registry;  // empty: no controller registered
  kxtest::TempRuntimeLog log;
  auto server = NewServer();
  tagSERVER_STATE state = SERVER_ACTIVE;
  // With no controller registered, SInitServer returns S_FALSE and SERVER_DOWN and reports the
  // kernel access failure exactly once, and the server stays down for later pings and exits.
  EXPECT_EQ(server->SInitServer(0, &state), S_FALSE);
  std::string reports = log.Text();
  EXPECT_EQ(state, SERVER_DOWN);
  EXPECT_EQ(Count(reports, "Access KXE-Kernel (Error: -529334171)"), 1u) << reports;
  EXPECT_EQ(server->SPing(nullptr, &state), S_OK);
  EXPECT_EQ(state, SERVER_DOWN);
  EXPECT_EQ(server->SExitServer(), S_FALSE);
}

// The server against a scripted controller and kernel loaded through the
// registry.
class ServerWithRuntime : public testing::Test {
 protected:
  // Registers the fake controller, with its ProgID, and the fake kernel as in-process classes from
  // the built fake runtime module, then creates the controller that holds the running objects.
  void SetUp() override {
    registry_.RegisterClass(CLSID_FakeController, kxtest::BuiltModule("logserver_fake_runtime"),
                            "Kestrix7.Manager.IFController.3");
    registry_.RegisterClass(CLSID_FakeKernel, kxtest::BuiltModule("logserver_fake_runtime"));
    ASSERT_EQ(CoCreateInstance(CLSID_FakeController, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IKXRunningObjects, controller_.PutVoid()),
              S_OK);
  }
  // Revokes the kernel's and the server's running-object entries, whichever a test made.
  void TearDown() override {
    controller_->RevokeRunningObject(CLSID_KXKernel);
    controller_->RevokeRunningObject(CLSID_KXNETLogServer);
  }

  // Creates a fake kernel and registers it under CLSID_KXKernel, where SInitServer looks for it;
  // the returned control interface reads the kernel's counters and scripts its answers.
  ComPtr<IFakeKernelControl> PublishKernel() {
    ComPtr<IUnknown> kernel;
    EXPECT_EQ(CoCreateInstance(CLSID_FakeKernel, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               kernel.PutVoid()),
              S_OK);
    controller_->RegisterRunningObject(CLSID_KXKernel, kernel.get());
    ComPtr<IFakeKernelControl> control;
    kernel.As(IID_IFakeKernelControl, &control);
    return control;
  }

  FakeKernelCounts Counts(IFakeKernelControl* control) {
    FakeKernelCounts c{};
    control->GetCounts(&c);
    return c;
  }

  kxtest::TempRegistry registry_;
  kxtest::TempRuntimeLog log_;
  ComPtr<IKXRunningObjects> controller_;
};

// The controller exists but holds no kernel, which ends in the same single report as having no
// controller.
TEST_F(ServerWithRuntime, InitFailsWhileTheKernelIsNotPublished) {
  auto server = NewServer();
  tagSERVER_STATE state = SERVER_ACTIVE;
  EXPECT_EQ(server->SInitServer(0, &state), S_FALSE);
  std::string reports = log_.Text();
  EXPECT_EQ(state, SERVER_DOWN);
  EXPECT_EQ(Count(reports, "Access KXE-Kernel (Error: -529334171)"), 1u) << reports;
}

TEST_F(ServerWithRuntime, FullLifecycleAdvisesConnectsPublishesAndUndoesIt) {
  auto control = PublishKernel();
  auto server = NewServer();
  tagSERVER_STATE state = SERVER_DOWN;
  // Initialisation advises the kernel, reports the cookie, connects with that same cookie and
  // obtains the client info.
  ASSERT_EQ(server->SInitServer(0, &state), S_OK);
  std::string reports = log_.Text();
  EXPECT_EQ(state, SERVER_ACTIVE);
  EXPECT_NE(reports.find("KXE-Kernel Advise, Cookie: 100"), std::string::npos) << reports;
  EXPECT_NE(reports.find("logserver is starting ..."), std::string::npos) << reports;

  FakeKernelCounts c = Counts(control.get());
  EXPECT_EQ(c.advisedSinks, 1);
  EXPECT_EQ(c.connectCalls, 1);
  EXPECT_EQ(c.lastConnectCookie, server->kernelLink().cookie());
  EXPECT_TRUE(server->kernelLink().clientInfo());

  // The server published its identity.
  ComPtr<IUnknown> published;
  ASSERT_EQ(controller_->GetRunningObject(CLSID_KXNETLogServer, published.Put()), S_OK);
  EXPECT_EQ(published.get(), server->Identity());
  // The test drops its reference to the published object before the server goes on.
  published.Reset();

  // Start turns the item trace on and stop turns it off again, while the server stays active.
  EXPECT_EQ(server->SStartServer(0, &state), S_OK);
  EXPECT_EQ(state, SERVER_ACTIVE);
  EXPECT_TRUE(server->kernelLink().itemTrace());
  EXPECT_EQ(server->SStopServer(), S_OK);
  EXPECT_FALSE(server->kernelLink().itemTrace());
  EXPECT_EQ(server->SPing(nullptr, &state), S_OK);
  EXPECT_EQ(state, SERVER_ACTIVE);

  // Exit undoes initialisation: one disconnect, no advised sinks, no kernel, the publication
  // revoked and the state down. A second exit gives S_FALSE.
  EXPECT_EQ(server->SExitServer(), S_OK);
  reports = log_.Text();
  EXPECT_NE(reports.find("... terminated"), std::string::npos) << reports;
  c = Counts(control.get());
  EXPECT_EQ(c.disconnectCalls, 1);
  EXPECT_EQ(c.advisedSinks, 0);
  EXPECT_FALSE(server->kernelLink().kernel());
  EXPECT_EQ(controller_->GetRunningObject(CLSID_KXNETLogServer, published.Put()), S_FALSE);
  EXPECT_EQ(server->SPing(nullptr, &state), S_OK);
  EXPECT_EQ(state, SERVER_DOWN);
  EXPECT_EQ(server->SExitServer(), S_FALSE);
}

TEST_F(ServerWithRuntime, RefusedAdviseIsReportedAndTheServerStillStarts) {
  auto control = PublishKernel();
  // The kernel refuses the advise. The error is reported with its HRESULT, the cookie stays 0 and
  // connect is never called. The server still becomes active, and exit then has nothing to
  // disconnect.
  control->SetRefuseAdvise(1);
  auto server = NewServer();
  tagSERVER_STATE state = SERVER_DOWN;
  ASSERT_EQ(server->SInitServer(0, &state), S_OK);
  std::string reports = log_.Text();
  EXPECT_EQ(state, SERVER_ACTIVE);
  EXPECT_EQ(server->kernelLink().cookie(), 0u);
  EXPECT_NE(reports.find("KXE-Kernel Advise - Error: 0x80004005 ("), std::string::npos)
      << reports;
  EXPECT_EQ(Counts(control.get()).connectCalls, 0);
  EXPECT_EQ(server->SExitServer(), S_OK);
  EXPECT_EQ(Counts(control.get()).disconnectCalls, 0);
}

}  // namespace
}  // namespace kxls
