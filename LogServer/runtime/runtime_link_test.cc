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
#include "frame/testing/temp_registry.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "runtime/named_lock.h"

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

TEST_F(RuntimeLink, InitFindsTheKernelAndATriggerChangeRequestsPaging) {
  CKXEInterface* raw = nullptr;
  ASSERT_EQ(CKXEInterface::Create(&raw), S_OK);
  auto server = ComPtr<CKXEInterface>::Attach(raw);
  tagSERVER_STATE state = SERVER_DOWN;
  ASSERT_EQ(server->SInitServer(0, &state), S_OK);
  EXPECT_EQ(state, SERVER_ACTIVE);
  ASSERT_NE(server->kernelCookie(), 0u);
  EXPECT_NE(Messages().find("KXE-Kernel Advise, Cookie: " +
                            std::to_string(server->kernelCookie())),
            std::string::npos)
      << Messages();
  EXPECT_EQ(log_.Bytes(), "");  // every report went to the message sink

  // A trigger variable, registered for value changes as the server does.
  ComPtr<IKXKernel> kernel = server->kernel();
  ASSERT_TRUE(kernel);
  kx::BStr name(u"ArchiveTrigger");
  ASSERT_EQ(kernel->CreateVariable(name.get(), KXT_INT32), S_OK);
  LONG handle = -1, o1, o2, o3;
  ASSERT_EQ(kernel->RegisterVariable(server->kernelCookie(), name.get(), 2, 0, &handle, &o1, &o2,
                                     &o3, 0, 0),
            S_OK);
  server->triggerVariableHandle = handle;

  KXVALUE one{};
  one.type = KXT_INT32;
  one.i32 = 1;
  ASSERT_EQ(kernel->PutValue(handle, one, nullptr), S_OK);
  for (int i = 0; i < 500 && !NewLogbookPending(*server); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(NewLogbookPending(*server));
  // The server wrote the trigger back to 0.
  KXVALUE now{};
  kx::BStr text;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(kernel->GetValue(handle, &now, text.Put()), S_OK);
    if (now.i32 == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(now.i32, 0);

  kernel.Reset();
  EXPECT_EQ(server->SExitServer(), S_OK);
  EXPECT_NE(Messages().find("LogServer trace level=0 code=0x00000000 ... terminated"),
            std::string::npos)
      << Messages();
}

}  // namespace
}  // namespace kxls
