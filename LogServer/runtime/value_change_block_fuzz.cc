// Arbitrary bytes as a value-change block from the kernel: the first four
// bytes are the announced record count, the rest is the block, in memory of
// exactly its size. Every record read must stay inside the block
// (AddressSanitizer sees any byte beyond it), a string must start and end
// inside it, a VARIANT must be a copy of its own, and converting whatever was
// read to an integer must be safe. Through OnValueChange the whole block
// must page exactly when a record of the trigger converts to a non-zero
// integer, and must leave the caller's block as it was.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/server_object.h"
#include "kx/oleauto.h"
#include "runtime/kernel_value.h"
#include "runtime/named_lock.h"
#include "runtime/value_change_block.h"
#include "runtime/kernel_link.h"

namespace {

kxls::CKXEInterface* g_server = nullptr;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "value_change_block_fuzz: %s\n", what);
  abort();
}

bool Inside(const void* p, const uint8_t* block, size_t size) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b >= block && b < block + size;
}

// Reads every record as the sink does; true when one of the trigger's
// records converts to a non-zero integer (-1: no trigger, nothing pages).
bool ReadAll(const uint8_t* block, size_t size, LONG count, LONG trigger) {
  const kxls::ValueChangeBlock records(block, size, count);
  if (records.records() < 0 || uint64_t(records.records()) * kxls::kValueChangeRecordSize > size) {
    Fail("records beyond the block");
  }
  bool pages = false;
  VARIANT variant;
  VariantInit(&variant);
  for (LONG i = 0; i < records.records(); ++i) {
    LONG handle;
    KXVALUE v;
    if (!records.Read(i, &handle, &v, &variant)) continue;
    if (v.type == KXT_STRING8) {
      if (!Inside(v.str8, block, size)) Fail("8-bit string outside the block");
      const size_t left = size - static_cast<size_t>(reinterpret_cast<const uint8_t*>(v.str8) - block);
      if (::strnlen(v.str8, left) == left) Fail("8-bit string without terminator");
    } else if (v.type == KXT_STRING16) {
      if (!Inside(v.str16, block, size)) Fail("UTF-16 string outside the block");
      if (reinterpret_cast<uintptr_t>(v.str16) % 2) Fail("UTF-16 string not aligned");
      const size_t left =
          (size - static_cast<size_t>(reinterpret_cast<const uint8_t*>(v.str16) - block)) / 2;
      size_t n = 0;
      while (n < left && v.str16[n] != 0) ++n;
      if (n == left) Fail("UTF-16 string without terminator");
    } else if (v.type == KXT_VARIANT_REF) {
      if (v.pvar != &variant) Fail("a VARIANT that is no copy");
      if (variant.vt == VT_BSTR && Inside(variant.bstrVal, block, size)) {
        Fail("a VARIANT's text inside the block");
      }
    }
    int32_t n;
    if (kxls::KernelValueToInt(v, &n) && n != 0 && trigger != -1 && handle == trigger) {
      pages = true;
    }
  }
  VariantClear(&variant);
  return pages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("KX_REGISTRY", "/nonexistent/kx-fuzz/registry.reg", 1);
  ::setenv("KX_RUNTIME_LOG", "/dev/null", 1);
  if (FAILED(kxls::CKXEInterface::Create(&g_server))) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  LONG count;
  std::memcpy(&count, data, sizeof count);
  const size_t n = size - 4;
  std::unique_ptr<uint8_t[]> block(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(block.get(), data + 4, n);
  // The trigger is the first record's handle, when there is one.
  LONG trigger = -1;
  if (n >= 4) std::memcpy(&trigger, block.get(), sizeof trigger);
  const bool pages = ReadAll(block.get(), n, count, trigger);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(n));
  if (!v.parray) return 0;
  if (n) std::memcpy(v.parray->pvData, block.get(), n);
  {
    kxls::NamedLockGuard lock(kxls::LogbookLock(), "fuzz");
    g_server->kernelLink().SetTriggerHandle(trigger);
    g_server->settings.NewLogbookPending = false;
  }
  g_server->OnValueChange(count, v, 0, 0);
  {
    kxls::NamedLockGuard lock(kxls::LogbookLock(), "fuzz");
    if (g_server->settings.NewLogbookPending != pages) Fail("paging differs from the records");
  }
  if (n && std::memcmp(v.parray->pvData, block.get(), n) != 0) Fail("the block was written to");
  VariantClear(&v);
  return 0;
}
