/*
 * Exercises activation against a real test module and a per-test registry file. The fixture makes
 * a temporary directory, points the registry at a file inside it and locates the module. Tests
 * then register entries, activate classes and check the HRESULTs, the output pointers and whether
 * the dynamic loader still holds the module. TearDown calls CoFreeUnusedLibraries before removing
 * the directory, so idle modules are unloaded between tests. Separate tests cover per-thread
 * CoInitializeEx counting and the free-threaded marshaler, both with and without an outer object.
 */
#include "kx/activation.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "kx/com_ptr.h"
#include "kx/env.h"
#include "kx/module_path.h"
#include "kx/oleauto.h"
#include "kx/registry.h"
#include "testing/test_module.h"

namespace {

using kx::ComPtr;
using kx::reg::Hive;
using kx::reg::Registry;

// This is the same GUID in text and in binary form, so a test can register it by text and request
// it by CLSID.
constexpr char kOtherClsid[] = "{A1B2C3D4-0000-4000-8000-00000000BEEF}";
constexpr CLSID CLSID_Other = {
    0xA1B2C3D4, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBE, 0xEF}};

// With KX_BUILD_DIR set to /b the module is /b/lib/kx_test_module.so; without it, a test binary at
// /x/bin/t gives /x/lib/kx_test_module.so.
std::string TestModulePath() {
  const char* build = getenv("KX_BUILD_DIR");
  if (build && *build) return std::string(build) + "/lib/kx_test_module.so";
  // Run by hand: the module sits in lib/ beside the test's bin/.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() +
         "/lib/kx_test_module.so";
}

// Whether the dynamic loader still holds the module.
bool ModuleLoaded(const std::string& path) {
  // RTLD_NOLOAD returns a handle only if the module is already loaded and never loads it; the
  // dlclose balances the reference this lookup added.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Points KX_REGISTRY at a registry file of the test's own.
class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous KX_REGISTRY is saved, including whether it was set at all, so TearDown can
    // restore it exactly.
    const char* old = getenv("KX_REGISTRY");
    had_registry_ = old != nullptr;
    if (old) old_registry_ = old;
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the name of the created directory.
    char tmpl[] = "/tmp/kx_activation_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("KX_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
    module_ = TestModulePath();
    ASSERT_TRUE(std::filesystem::exists(module_)) << module_;
  }
  void TearDown() override {
    // Modules whose objects have all been released are closed here, so the next test starts
    // without them.
    CoFreeUnusedLibraries();
    if (had_registry_) {
      setenv("KX_REGISTRY", old_registry_.c_str(), 1);
    } else {
      unsetenv("KX_REGISTRY");
    }
    std::filesystem::remove_all(dir_);
  }

  // Writes the default value of CLSID\{clsid}\InprocServer32, which is the key ReadInprocServer
  // reads; clsid is text in braces.
  void RegisterServer(const std::string& clsid, const std::string& path) {
    ASSERT_TRUE(Registry()
                    .SetString(Hive::kClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", "",
                               path)
                    .ok());
  }
  void RegisterProgId(const std::string& progid, const std::string& clsid) {
    ASSERT_TRUE(Registry().SetString(Hive::kClassesRoot, progid + "\\CLSID", "", clsid).ok());
  }

  std::string dir_, module_;
  std::string old_registry_;
  bool had_registry_ = false;
};

TEST_F(ActivationTest, FailuresReportWhatWentWrong) {
  // A file the loader rejects shows that a failed load reports CO_E_DLLNOTFOUND, just as a missing
  // file does.
  const std::string text_file = dir_ + "/not-a-module.so";
  ASSERT_TRUE(kx::Env::Default()->WriteFileAtomic(text_file, "just text\n").ok());
  // The platform library is a shared object without DllGetClassObject.
  const std::string platform = kx::ModulePathOf(reinterpret_cast<const void*>(&CoCreateInstance));
  ASSERT_FALSE(platform.empty());

  struct Case {
    const char* what;
    std::string registered_path;  // empty: not registered
    CLSID clsid;
    DWORD context;
    HRESULT expected;
  };
  // For a class the test module does not serve, its own DllGetClassObject answer is expected to
  // come back unchanged. A context without CLSCTX_INPROC_SERVER fails before the registry is read.
  const Case cases[] = {
      {"unregistered", "", CLSID_Other, CLSCTX_ALL, REGDB_E_CLASSNOTREG},
      {"missing file", dir_ + "/missing.so", CLSID_Other, CLSCTX_ALL, CO_E_DLLNOTFOUND},
      {"not a shared object", text_file, CLSID_Other, CLSCTX_ALL, CO_E_DLLNOTFOUND},
      {"no DllGetClassObject", platform, CLSID_Other, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
      {"class not in module", module_, CLSID_Other, CLSCTX_ALL, CLASS_E_CLASSNOTAVAILABLE},
      {"no in-process context", module_, CLSID_Other, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Deleting the file leaves nothing registered, so each case starts clean and only its own path
    // is written.
    std::filesystem::remove(dir_ + "/registry.reg");
    if (!c.registered_path.empty()) RegisterServer(kOtherClsid, c.registered_path);
    // A non-null sentinel shows that each function clears the output on failure rather than
    // leaving it untouched.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_IUnknown, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<void*>(0x1);
    // CoCreateInstance passes CoGetClassObject's failure through, so both calls give the same code
    // in every case.
    EXPECT_EQ(CoGetClassObject(c.clsid, c.context, nullptr, IID_IClassFactory, &out), c.expected);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(ActivationTest, UnreadableRegistryIsReported) {
  // A file that cannot be parsed makes lookups fail with something other than not-found. Both
  // entry points report that as REGDB_E_READREGDB rather than as an unregistered class.
  ASSERT_TRUE(kx::Env::Default()->WriteFileAtomic(dir_ + "/registry.reg", "garbage\n").ok());
  ComPtr<IUnknown> obj;
  EXPECT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, IID_IUnknown, obj.PutVoid()),
            REGDB_E_READREGDB);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Kestrix.TestAdder.1", &clsid), REGDB_E_READREGDB);
}

TEST_F(ActivationTest, ModuleRegistersItselfAndIsCreatedByClsidAndProgId) {
  {
    // The module is opened directly to run DllRegisterServer, which writes its entries into the
    // test's registry file. Closing it afterwards leaves activation to load it on its own.
    void* lib = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto reg = reinterpret_cast<DllRegisterServerFn>(dlsym(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg(), S_OK);
    dlclose(lib);
  }

  ComPtr<ITestAdder> adder;
  ASSERT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_ITestAdder,
                             adder.PutVoid()),
            S_OK);
  int32_t sum = 0;
  EXPECT_EQ(adder->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);

  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"kestrix.TESTADDER.1", &clsid), S_OK);  // ProgIDs ignore case
  EXPECT_EQ(clsid, CLSID_TestAdder);
  ComPtr<IUnknown> unk;
  ASSERT_EQ(kx::CreateInstanceByProgId(u"Kestrix.TestAdder.1", IID_IUnknown, unk.PutVoid()), S_OK);
  ComPtr<ITestAdder> again;
  ASSERT_EQ(unk.As(IID_ITestAdder, &again), S_OK);
  EXPECT_EQ(again->Add(-1, 1, &sum), S_OK);
  EXPECT_EQ(sum, 0);
  ComPtr<IUnknown> none;
  // E_NOINTERFACE for IDispatch shows that the object answers only the interfaces it implements.
  EXPECT_EQ(unk.As(IID_IDispatch, &none), E_NOINTERFACE);

  {
    void* lib = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto unreg = reinterpret_cast<DllUnregisterServerFn>(dlsym(lib, "DllUnregisterServer"));
    ASSERT_NE(unreg, nullptr);
    EXPECT_EQ(unreg(), S_OK);
    dlclose(lib);
  }
  // With the ProgID key gone, not-found maps to CO_E_CLASSSTRING. With the InprocServer32 key
  // gone, CoCreateInstance reports REGDB_E_CLASSNOTREG.
  EXPECT_EQ(CLSIDFromProgID(u"Kestrix.TestAdder.1", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, IID_IUnknown, unk.PutVoid()),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, BadProgIdsAndNullPointers) {
  RegisterServer(kTestAdderClsidText, module_);
  // The value exists but ParseGuid rejects it, which gives CO_E_CLASSSTRING just as a missing key
  // does.
  RegisterProgId("Kestrix.Broken", "{not a guid}");
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(u"", &clsid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(u"Kestrix.Nothing", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromProgID(u"Kestrix.Broken", &clsid), CO_E_CLASSSTRING);
  // A backslash is refused before any lookup, so this name cannot reach the CLSID subtree even
  // though it spells a key path.
  EXPECT_EQ(CLSIDFromProgID(u"CLSID\\" u"{A1B2C3D4-0000-4000-8000-00000000C0DE}", &clsid),
            CO_E_CLASSSTRING);
  // The null output is checked first, so E_POINTER wins over the unknown ProgID.
  EXPECT_EQ(CLSIDFromProgID(u"Kestrix.Nothing", nullptr), E_POINTER);

  EXPECT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr),
            E_POINTER);
  EXPECT_EQ(CoGetClassObject(CLSID_TestAdder, CLSCTX_ALL, nullptr, IID_IClassFactory, nullptr),
            E_POINTER);
  EXPECT_EQ(kx::CreateInstanceByProgId(u"Kestrix.Nothing", IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(CoCreateFreeThreadedMarshaler(nullptr, nullptr), E_POINTER);
  void* out = reinterpret_cast<void*>(0x1);
  // Here ppv is valid, so it is cleared before the ProgID lookup fails.
  EXPECT_EQ(kx::CreateInstanceByProgId(u"Kestrix.Nothing", IID_IUnknown, &out), CO_E_CLASSSTRING);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ActivationTest, AggregationIsRefused) {
  RegisterServer(kTestAdderClsidText, module_);
  ComPtr<IUnknown> outer;
  // The marshaler serves only as some live IUnknown to pass as outer. The module's factory is
  // expected to refuse any outer object, and CoCreateInstance then nulls the output.
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, outer.Put()), S_OK);  // any live object
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestAdder, outer.get(), CLSCTX_ALL, IID_IUnknown, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
}

// Traces the module's life. A server lock, and later a live object, are expected to keep
// DllCanUnloadNow from answering S_OK, so sweeps keep the module. Once both are gone, the next
// sweep dlcloses it and erases its cache entry, and a later request loads it afresh.
TEST_F(ActivationTest, ModuleStaysLoadedWhileInUse) {
  // Spelled differently from the text the lookup builds: names ignore case.
  RegisterServer("{a1b2c3d4-0000-4000-8000-00000000c0de}", module_);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestAdder, CLSCTX_ALL, nullptr, IID_IClassFactory,
                             factory.PutVoid()),
            S_OK);
  // The lock must outlast the factory, so it is taken before the factory is released.
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory.Reset();
  // CoGetClassObject has returned, so the module's call count is back to zero and only its
  // DllCanUnloadNow decides.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded(module_));  // locked

  ComPtr<ITestAdder> adder;
  ASSERT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, IID_ITestAdder,
                             adder.PutVoid()),
            S_OK);
  ASSERT_EQ(CoGetClassObject(CLSID_TestAdder, CLSCTX_ALL, nullptr, IID_IClassFactory,
                             factory.PutVoid()),
            S_OK);
  // The second factory undoes the lock taken through the first, leaving the adder as the only
  // thing holding the module.
  ASSERT_EQ(factory->LockServer(0), S_OK);
  factory.Reset();
  CoFreeUnusedLibraries();
  ASSERT_TRUE(ModuleLoaded(module_));  // an object is alive
  int32_t sum = 0;
  EXPECT_EQ(adder->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);

  adder.Reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ModuleLoaded(module_));
  // And it comes back on the next request.
  ASSERT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_ALL, IID_ITestAdder,
                             adder.PutVoid()),
            S_OK);
  EXPECT_EQ(adder->Add(1, 1, &sum), S_OK);
  EXPECT_EQ(sum, 2);
}

TEST(ActivationThreads, CoInitializeExCountsPerThread) {
  // The count is thread_local: going from 0 to 1 gives S_OK, and from 1 to 2 gives S_FALSE,
  // whatever the threading model.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  HRESULT other = E_FAIL;
  // A new thread starts from zero, so its first call gets S_OK even though the main thread's count
  // is 2.
  std::thread([&] {
    other = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoUninitialize();
  }).join();
  EXPECT_EQ(other, S_OK);
  CoUninitialize();
  // After one CoUninitialize the main count is 1, so this call raises it to 2 and returns S_FALSE.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  CoUninitialize();
  CoUninitialize();
  CoUninitialize();  // one too many is harmless
  // CoUninitialize never takes the count below zero, so three calls from 2 leave it at 0 and this
  // call returns S_OK.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
}

// An outer object that aggregates the free-threaded marshaler and counts the
// calls that reach it.
class Outer final : public IUnknown {
 public:
  // Passing this as the outer object aggregates the marshaler. inner_ receives the inner object's
  // own IUnknown, which Outer owns until its destructor.
  Outer() { EXPECT_EQ(CoCreateFreeThreadedMarshaler(this, &inner_), S_OK); }
  ~Outer() { inner_->Release(); }

  // Only IUnknown and IMarshal are answered: IUnknown by this object, IMarshal forwarded to the
  // inner object. queries counts every call so the test can see delegation reach it.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    queries++;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    if (riid == IID_IMarshal) return inner_->QueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // refs starts at 1 for the stack instance and Release never deletes, so the test can read the
  // count.
  ULONG Release() override { return --refs; }  // lives on the test's stack

  IUnknown* inner_ = nullptr;
  ULONG refs = 1;
  int queries = 0;
};

TEST(ActivationFreeThreadedMarshaler, AnswersIMarshalAndDelegatesToTheOuterObject) {
  Outer outer;
  ASSERT_NE(outer.inner_, nullptr);

  ComPtr<IUnknown> self;
  // Querying the inner object directly for IUnknown returns the inner object itself and leaves the
  // outer's count at 1.
  ASSERT_EQ(outer.inner_->QueryInterface(IID_IUnknown, self.PutVoid()), S_OK);
  EXPECT_EQ(self.get(), outer.inner_);  // the inner object is its own identity
  EXPECT_EQ(outer.refs, 1u);
  self.Reset();

  ComPtr<IMarshal> marshal;
  // The interface comes from the inner object, yet the AddRef lands on the outer object, raising
  // refs from 1 to 2.
  ASSERT_EQ(outer.QueryInterface(IID_IMarshal, marshal.PutVoid()), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the reference went to the outer object
  ComPtr<IUnknown> back;
  const int queries = outer.queries;
  // Querying the marshal interface is forwarded to Outer::QueryInterface, so the identity is the
  // outer object and queries rises by one.
  ASSERT_EQ(marshal.As(IID_IUnknown, &back), S_OK);
  EXPECT_EQ(back.get(), &outer);
  EXPECT_EQ(outer.queries, queries + 1);
  back.Reset();

  CLSID clsid{};
  // Only the unmarshal class and the size are answered. Marshaling and unmarshaling data return
  // E_NOTIMPL, and UnmarshalInterface still clears its output.
  EXPECT_EQ(marshal->GetUnmarshalClass(IID_IUnknown, &outer, 0, nullptr, 0, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_InProcFreeMarshaler);
  DWORD size = 0;
  EXPECT_EQ(marshal->GetMarshalSizeMax(IID_IUnknown, &outer, 0, nullptr, 0, &size), S_OK);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(marshal->GetUnmarshalClass(IID_IUnknown, &outer, 0, nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(marshal->MarshalInterface(nullptr, IID_IUnknown, &outer, 0, nullptr, 0), E_NOTIMPL);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(marshal->UnmarshalInterface(nullptr, IID_IUnknown, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(marshal->ReleaseMarshalData(nullptr), E_NOTIMPL);
  EXPECT_EQ(marshal->DisconnectObject(0), S_OK);
  marshal.Reset();
  // Releasing the marshal interface hands its reference back to the outer object, returning the
  // count to 1.
  EXPECT_EQ(outer.refs, 1u);

  ComPtr<IUnknown> dispatch;
  // The inner object refuses IDispatch itself rather than forwarding the question to the outer
  // object.
  EXPECT_EQ(outer.inner_->QueryInterface(IID_IDispatch, dispatch.PutVoid()), E_NOINTERFACE);
}

TEST(ActivationFreeThreadedMarshaler, StandsAloneWithoutOuterObject) {
  ComPtr<IUnknown> ftm;
  // With no outer object, the marshaler's IUnknown and its IMarshal share one identity and one
  // reference count.
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, ftm.Put()), S_OK);
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(ftm.As(IID_IMarshal, &marshal), S_OK);
  ComPtr<IUnknown> identity;
  ASSERT_EQ(marshal.As(IID_IUnknown, &identity), S_OK);
  EXPECT_EQ(identity.get(), ftm.get());
  // Releasing in either order frees the object exactly once (ASan checks).
  ftm.Reset();
  identity.Reset();
}

}  // namespace
