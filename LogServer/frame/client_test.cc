// An outside client: it knows the published header and the platform, finds
// the server through the registry by its ProgID, and calls it only through
// the interfaces. The vtable slots are checked by calling through the raw
// table with the published slot numbers, as a client compiled from another
// declaration of the interfaces would.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kestrix/logserver.h"
#include "kestrix/note_history.h"
#include "kestrix/seal_verify.h"

namespace {

std::string ModulePath() {
  const char* dir = std::getenv("KX_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/lib/KXLogServer.so";
}

class Client : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kxclient.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("KX_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
    // What "kxlog register" does: run the module's own registration.
    module_ = ::dlopen(ModuleToLoad().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << ::dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(::dlsym(module_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(kLogServerProgId, &clsid), S_OK);
    ASSERT_EQ(clsid, CLSID_KXNETLogServer);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKXService,
                               reinterpret_cast<void**>(&service_)),
              S_OK);
  }
  void TearDown() override {
    if (service_) service_->Release();
    ::dlclose(module_);
    ::unsetenv("KX_REGISTRY");
    std::filesystem::remove_all(dir_);
  }

  virtual std::string ModuleToLoad() { return ModulePath(); }

  // The function in slot `slot` of p's vtable.
  template <typename Fn>
  static Fn Slot(void* p, int slot) {
    return reinterpret_cast<Fn>((*reinterpret_cast<void***>(p))[slot]);
  }

  std::string dir_;
  void* module_ = nullptr;
  IKXService* service_ = nullptr;
};

TEST_F(Client, WalksEveryPublishedInterface) {
  const IID* iids[] = {&IID_IKXService,          &IID_IKXLogConfig,
                       &IID_IKXLogging,          &IID_IKXHistoricalLogs,
                       &IID_IKXHistoricalLogs2,  &IID_IKXHistoricalLogNotes,
                       &IID_IConnectionPointContainer, &IID_ISupportErrorInfo,
                       &IID_IMarshal,            &IID_IKXLogNoteHistory,
                       &IID_IKXLogSealVerify};
  IUnknown* identity = nullptr;
  ASSERT_EQ(service_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  for (const IID* iid : iids) {
    IUnknown* p = nullptr;
    ASSERT_EQ(service_->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
    IUnknown* back = nullptr;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, identity);
    back->Release();
    p->Release();
  }
  identity->Release();
  void* dispatch = nullptr;
  EXPECT_EQ(service_->QueryInterface(IID_IDispatch, &dispatch), E_NOINTERFACE);

  // Both connection points, by the outgoing interfaces' IIDs.
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(service_->QueryInterface(IID_IConnectionPointContainer,
                                     reinterpret_cast<void**>(&container)),
            S_OK);
  for (const IID* iid : {&IID_IKXLogEvents, &IID_IKXServiceEvents}) {
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(*iid, &point), S_OK);
    point->Release();
  }
  container->Release();
}

TEST_F(Client, DrivesTheLifecycleThroughThePublishedSlots) {
  using Ping = HRESULT (*)(void*, LONG*, tagSERVER_STATE*);
  using Init = HRESULT (*)(void*, LONG, tagSERVER_STATE*);
  using NoArgs = HRESULT (*)(void*);
  using ShutDown = HRESULT (*)(void*, int32_t);
  using Version = HRESULT (*)(void*, BSTR*, BSTR*);

  tagSERVER_STATE state = SERVER_ACTIVE;
  LONG live = 3;
  EXPECT_EQ(Slot<Ping>(service_, 6)(service_, &live, &state), S_OK);
  EXPECT_EQ(state, SERVER_DOWN);
  EXPECT_EQ(live, 3);

  BSTR description = nullptr, version = nullptr;
  ASSERT_EQ(Slot<Version>(service_, 5)(service_, &description, &version), S_OK);
  EXPECT_EQ(std::u16string(description), u"Protokollserver");
  EXPECT_EQ(SysStringLen(version), 8u);
  SysFreeString(description);
  SysFreeString(version);

  EXPECT_EQ(Slot<ShutDown>(service_, 7)(service_, 1), S_FALSE);
  // No runtime is registered in this registry: the server stays down.
  EXPECT_EQ(Slot<Init>(service_, 3)(service_, 0, &state), S_FALSE);
  EXPECT_EQ(state, SERVER_DOWN);
  EXPECT_EQ(Slot<Init>(service_, 8)(service_, 0, &state), S_OK);  // SStartServer
  EXPECT_EQ(state, SERVER_ACTIVE);
  EXPECT_EQ(Slot<NoArgs>(service_, 9)(service_), S_OK);   // SStopServer
  EXPECT_EQ(Slot<NoArgs>(service_, 4)(service_), S_FALSE);  // SExitServer before init

  // A method of a later subsystem answers through its slot, not a neighbour's.
  IKXHistoricalLogs2* logs = nullptr;
  ASSERT_EQ(service_->QueryInterface(IID_IKXHistoricalLogs2, reinterpret_cast<void**>(&logs)),
            S_OK);
  using GetPath = HRESULT (*)(void*, BSTR*);
  BSTR path = nullptr;
  EXPECT_EQ(Slot<GetPath>(logs, 6)(logs, &path), S_OK);  // GetLogFilePath
  EXPECT_NE(path, nullptr);
  SysFreeString(path);
  using NewFile = HRESULT (*)(void*, BSTR);
  EXPECT_EQ(Slot<NewFile>(logs, 5)(logs, nullptr), S_FALSE);  // NewLogFile: not in mode Never
  logs->Release();
}

TEST_F(Client, ModuleCanUnloadOnlyWithoutObjectsAndLocks) {
  auto canUnload = reinterpret_cast<HRESULT (*)()>(::dlsym(module_, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);
  service_->Release();
  service_ = nullptr;
  EXPECT_EQ(canUnload(), S_OK);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_KXNETLogServer, CLSCTX_INPROC_SERVER, nullptr,
                             IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory->Release();
  EXPECT_EQ(canUnload(), S_FALSE);
  IUnknown* outer = reinterpret_cast<IUnknown*>(&factory);
  void* p = nullptr;
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(canUnload(), S_OK);

  auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
      ::dlsym(module_, "DllGetClassObject"));
  EXPECT_EQ(getClassObject(IID_IKXService, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
}

// Installed under a deep directory, the module's path is longer than the 260
// characters a Windows path may have; nothing here depends on that limit.
class ClientOfADeepModule : public Client {
 protected:
  std::string ModuleToLoad() override {
    std::string dir = dir_;
    for (char c : {'a', 'b', 'c'}) dir += "/" + std::string(100, c);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/KXLogServer.so";
    std::filesystem::copy_file(ModulePath(), path);
    EXPECT_GT(path.size(), 300u);
    return path;
  }
};

TEST_F(ClientOfADeepModule, RegistersAndReportsItsVersion) {
  BSTR description = nullptr, version = nullptr;
  ASSERT_EQ(service_->SVersionInfo(&description, &version), S_OK);
  EXPECT_EQ(std::u16string(description), u"Protokollserver");
  EXPECT_EQ(std::u16string(version), u"7.30.001");
  SysFreeString(description);
  SysFreeString(version);
}

}  // namespace
