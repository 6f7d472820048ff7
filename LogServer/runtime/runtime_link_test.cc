// The server against the real runtime module, loaded through the registry as
// the runtime would load it: the lifecycle finds the kernel, advises and
// connects, and a value change of the trigger variable travels from the
// kernel's delivery thread into the server and back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "frame/server_object.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"
#include "runtime/named_lock.h"
#include "testing/temp_registry.h"
#include "runtime/kernel_link.h"

namespace kxls {
namespace {

using kx::ComPtr;

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool NewLogbookPending(CKXEInterface& server) {
  NamedLockGuard lock(LogbookLock(), "test");
  return server.settings.NewLogbookPending;
}

class RuntimeLink : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KX_MESSAGE_LOG", (registry_.dir() + "/messages.log").c_str(), 1);
    void* module = ::dlopen(kxtest::BuiltModule("KXRuntime").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(::dlsym(module, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    ::dlclose(module);
  }
  void TearDown() override { ::unsetenv("KX_MESSAGE_LOG"); }

  std::string Messages() { return FileText(registry_.dir() + "/messages.log"); }

  kxtest::TempRegistry registry_;
  kxtest::TempRuntimeLog log_;
};

TEST_F(RuntimeLink, InitFindsTheKernelAndTriggerChangesRequestPaging) {
  CKXEInterface* raw = nullptr;
  ASSERT_EQ(CKXEInterface::Create(&raw), S_OK);
  auto server = ComPtr<CKXEInterface>::Attach(raw);
  tagSERVER_STATE state = SERVER_DOWN;
  ASSERT_EQ(server->SInitServer(0, &state), S_OK);
  EXPECT_EQ(state, SERVER_ACTIVE);
  ASSERT_NE(server->kernelLink().cookie(), 0u);
  EXPECT_NE(Messages().find("KXE-Kernel Advise, Cookie: " +
                            std::to_string(server->kernelLink().cookie())),
            std::string::npos)
      << Messages();
  EXPECT_EQ(log_.Bytes(), "");  // every report went to the message sink

  // Trigger variables, registered for value changes as the server does: an
  // integer one and VARIANT ones (type 12) holding a number or a text.
  ComPtr<IKXKernel> kernel = server->kernelLink().kernel();
  ASSERT_TRUE(kernel);
  struct Case {
    const char16_t* name;
    uint32_t type;
    VARTYPE vt;  // type 12: what the VARIANT holds
    const char16_t* text;
  };
  const Case cases[] = {
      {u"TriggerInt32", KXT_INT32, VT_EMPTY, nullptr},
      {u"TriggerVariantI4", KXT_VARIANT_REF, VT_I4, nullptr},
      {u"TriggerVariantR8", KXT_VARIANT_REF, VT_R8, nullptr},
      {u"TriggerVariantText", KXT_VARIANT_REF, VT_BSTR, u"1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.name));
    kx::BStr name(c.name);
    ASSERT_EQ(kernel->CreateVariable(name.get(), static_cast<LONG>(c.type)), S_OK);
    LONG handle = -1, o1, o2, o3;
    ASSERT_EQ(kernel->RegisterVariable(server->kernelLink().cookie(), name.get(), 2, 0, &handle,
                                       &o1, &o2, &o3, 0, 0),
              S_OK);
    {
      NamedLockGuard lock(LogbookLock(), "test");
      server->kernelLink().SetTriggerHandle(handle);
      server->settings.NewLogbookPending = false;
    }

    VARIANT one;
    VariantInit(&one);
    KXVALUE value{};
    value.type = c.type;
    if (c.type == KXT_VARIANT_REF) {
      one.vt = c.vt;
      if (c.vt == VT_I4) one.lVal = 1;
      if (c.vt == VT_R8) one.dblVal = 1.0;
      if (c.vt == VT_BSTR) one.bstrVal = SysAllocString(c.text);
      value.pvar = &one;
    } else {
      value.i32 = 1;
    }
    ASSERT_EQ(kernel->PutValue(handle, value, nullptr), S_OK);
    VariantClear(&one);
    for (int i = 0; i < 500 && !NewLogbookPending(*server); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(NewLogbookPending(*server));
    // The server wrote the trigger back to 0.
    int32_t now = -1;
    for (int i = 0; i < 500 && now != 0; ++i) {
      KXVALUE read{};
      kx::BStr text;
      ASSERT_EQ(kernel->GetValue(handle, &read, text.Put()), S_OK);
      if (c.type != KXT_VARIANT_REF) {
        now = read.i32;
      } else {
        ASSERT_NE(read.pvar, nullptr);
        EXPECT_EQ(read.pvar->vt, c.vt);
        VARIANT converted;
        VariantInit(&converted);
        if (SUCCEEDED(VariantChangeType(&converted, read.pvar, 0, VT_I4))) now = converted.lVal;
      }
      if (now != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(now, 0);
  }

  kernel.Reset();
  EXPECT_EQ(server->SExitServer(), S_OK);
  EXPECT_NE(Messages().find("LogServer trace level=0 code=0x00000000 ... terminated"),
            std::string::npos)
      << Messages();
}

}  // namespace
}  // namespace kxls
