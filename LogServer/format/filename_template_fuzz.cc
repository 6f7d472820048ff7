// Expand_Filename with templates of any content against a kernel holding a
// variable of each kind. The first byte picks the output size (small ones
// exercise the cuts) and the clock mode; the rest is the template as UTF-16.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "format/filename_template.h"
#include "frame/server_object.h"
#include "kx/com_ptr.h"
#include "runtime/reporting.h"
#include "runtime/testing/fake_kernel.h"
#include "runtime/kernel_link.h"

namespace {

struct World {
  kx::ComPtr<kxtest::FakeKernel> kernel = kxtest::FakeKernel::Create(false);
  kx::ComPtr<kxls::CKXEInterface> server;
  VARIANT variant;

  World() {
    // Reports are formatted but go nowhere: the registry is empty and the
    // runtime log is the null device.
    static char dir[] = "/tmp/kxfuzz.XXXXXX";
    if (::mkdtemp(dir)) {
      ::setenv("KX_REGISTRY", (std::string(dir) + "/reg").c_str(), 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      });
    }
    ::setenv("KX_RUNTIME_LOG", "/dev/null", 1);
    ::setenv("TZ", "UTC", 1);
    kxls::InitReporting(u"LogServer", -127);

    kxls::CKXEInterface* raw = nullptr;
    kxls::CKXEInterface::Create(&raw);
    server = kx::ComPtr<kxls::CKXEInterface>::Attach(raw);
    server->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel.get()));

    auto add = [&](const char16_t* name, uint32_t type, uint64_t bits, std::u16string text = u"") {
      KXVALUE v{};
      v.type = type;
      v.u64 = bits;
      kernel->AddVariable(name, v, std::move(text));
    };
    auto addDouble = [&](const char16_t* name, uint32_t type, double d) {
      KXVALUE v{};
      v.type = type;
      v.f64 = d;
      kernel->AddVariable(name, v);
    };
    add(u"s8", KXT_STRING8, 0, u"B17");
    add(u"s16", KXT_STRING16, 0, std::u16string(300, u'x'));
    add(u"i8", KXT_INT8, 0xFFFFFFFFFFFFFF80);
    add(u"i16", KXT_INT16, 0x7FFF);
    add(u"i32", KXT_INT32, 0xFFFFFFFF80000000);
    add(u"u32", KXT_INT32_C, 0xFFFFFFFF);
    add(u"i64", 311, 0x8000000000000000);
    add(u"u64", 375, 0xFFFFFFFFFFFFFFFF);
    addDouble(u"f64", 296, 1e308);
    addDouble(u"g64", 297, -1e-300);
    addDouble(u"nan", 296, __builtin_nan(""));
    addDouble(u"inf", 296, -__builtin_inf());
    KXVALUE f{};
    f.type = 295;
    f.f32 = 3.5f;
    kernel->AddVariable(u"f32", f);
    VariantInit(&variant);
    variant.vt = VT_R8;
    variant.dblVal = 45000.25;
    KXVALUE ref{};
    ref.type = KXT_VARIANT_REF;
    ref.pvar = &variant;
    kernel->AddVariable(u"var", ref);
    add(u"odd", 4242, 1);
    kxfmt::RegisterFileNameParameters(
        u"s8;s16;i8;i16;i32;u32;i64;u64;f64;g64;nan;inf;f32;var;odd", server->kernelLink());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const size_t outSize = (mode & 0x80) ? 4096 : (mode & 0x3F);
  std::u16string tmpl;
  for (size_t i = 1; i + 1 < size; i += 2) {
    tmpl.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  const std::u16string out =
      kxfmt::Expand_Filename(tmpl, outSize, world->server->kernelLink(), mode & 0x40);
  // Expand_Filename must keep the result within size - 1 units, and must give nothing at all when
  // size is 0; anything longer stops the run.
  if (outSize == 0 ? !out.empty() : out.size() > outSize - 1) __builtin_trap();
  return 0;
}
