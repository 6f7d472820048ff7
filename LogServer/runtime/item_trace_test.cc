/*
 * Tests CItemTrace against a fake kernel that may or may not offer the trace service. Start hands
 * the kernel a list naming handle 7 twice, and TearDown ends and releases the trace and checks
 * that the kernel's count is back to one, so every reference the trace took has been returned.
 */
#include "runtime/item_trace.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/testing/fake_kernel.h"

namespace kxls {
namespace {

using kxtest::FakeKernel;
using kxtest::TraceCall;
using Items = std::map<LONG, std::u16string>;

// Builds a value of any type from raw bits; the type tag decides how the bits are read.
KXVALUE Int(uint32_t type, uint64_t bits) {
  KXVALUE v{};
  v.type = type;
  v.u64 = bits;
  return v;
}

// An item trace initialised against a kernel; ended and released at the end.
class ItemTraceTest : public testing::Test {
 protected:
  void Start(bool offerTrace) {
    kernel_ = FakeKernel::Create(offerTrace);
    // Handle 7 appears twice so that the tests can see which name is kept.
    kernel_->SetTracedItems({{7, u"first"}, {8, u"other"}, {7, u"second"}});
    trace_ = CItemTrace::Create();
    trace_->Initialise(kernel_.get(), u"Logserver");
  }
  void TearDown() override {
    if (!trace_) return;
    trace_->End();
    trace_->Release();
    // Nothing of the kernel is held any more.
    EXPECT_EQ(kernel_->Refs(), 1u);
  }

  kx::ComPtr<FakeKernel> kernel_;
  CItemTrace* trace_ = nullptr;
};

TEST_F(ItemTraceTest, KernelWithoutTheServiceTracesNothing) {
  Start(false);
  EXPECT_EQ(kernel_->TracedItemsCalls(), 0);
  EXPECT_TRUE(trace_->TracedItems().empty());
  trace_->Trace(u"SetValue", 7, Int(KXT_INT32, 1));
  EXPECT_TRUE(kernel_->Traces().empty());
  // Without a service there is nothing to reread, so the callback answers S_FALSE.
  EXPECT_EQ(trace_->OnTracedItemsChanged(), S_FALSE);
}

TEST_F(ItemTraceTest, InitialiseAdvisesAndReadsTheItemsAtOnce) {
  Start(true);
  EXPECT_TRUE(kernel_->SinkAdvised());
  EXPECT_EQ(kernel_->TracedItemsCalls(), 1);
  // The one read was made by Initialise itself, and the repeated handle 7 kept its first name.
  EXPECT_EQ(trace_->TracedItems(), (Items{{7, u"first"}, {8, u"other"}}));
}

TEST_F(ItemTraceTest, ChangedListReplacesTheItemsUnlessTheReadFails) {
  Start(true);
  kernel_->SetTracedItems({{9, u"new"}});
  EXPECT_EQ(kernel_->FireTracedItemsChanged(), S_OK);
  EXPECT_EQ(trace_->TracedItems(), (Items{{9, u"new"}}));

  // A failing HRESULT and S_FALSE both count as a failed read: the callback returns S_FALSE and
  // the earlier list stays.
  for (HRESULT failure : {E_FAIL, S_FALSE}) {
    SCOPED_TRACE(failure);
    kernel_->SetTracedItems({{10, u"lost"}}, failure);
    EXPECT_EQ(kernel_->FireTracedItemsChanged(), S_FALSE);
    EXPECT_EQ(trace_->TracedItems(), (Items{{9, u"new"}}));
  }
}

TEST_F(ItemTraceTest, TracesTracedHandlesAsOrdinaryVariants) {
  Start(true);
  VARIANT referenced;
  VariantInit(&referenced);
  referenced.vt = VT_I2;
  referenced.iVal = 3;
  KXVALUE s8{}, s16{}, var{};
  s8.type = KXT_STRING8;
  s8.str8 = "ab";
  s16.type = KXT_STRING16;
  s16.str16 = u"cd";
  var.type = KXT_VARIANT_REF;
  var.pvar = &referenced;
  struct Case {
    const char* name;
    LONG handle;
    KXVALUE value;
    bool traced;
    VARTYPE vt;
    int32_t lVal;
    std::u16string text;
  };
  // 8-bit 0xFF must come out as -1 and 16-bit 0xFFFF as 65535, so signedness is kept; type 999 has
  // no conversion and handle 9 is not traced, so neither reaches the service.
  const Case cases[] = {
      {"32-bit", 7, Int(KXT_INT32, 5), true, VT_I4, 5, u""},
      {"8-bit signed", 7, Int(KXT_INT8, 0xFF), true, VT_I4, -1, u""},
      {"16-bit unsigned", 8, Int(KXT_UINT16, 0xFFFF), true, VT_I4, 65535, u""},
      {"8-bit string", 7, s8, true, VT_BSTR, 0, u"ab"},
      {"UTF-16 string", 7, s16, true, VT_BSTR, 0, u"cd"},
      {"VARIANT reference", 7, var, true, VT_I2, 3, u""},
      {"type without conversion", 7, Int(999, 1), false, 0, 0, u""},
      {"handle not traced", 9, Int(KXT_INT32, 5), false, 0, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = kernel_->Traces().size();
    trace_->Trace(u"SetValue", c.handle, c.value);
    const auto traces = kernel_->Traces();
    // Counting against the size before the call makes each case check only its own trace.
    ASSERT_EQ(traces.size(), before + (c.traced ? 1 : 0));
    if (!c.traced) continue;
    const TraceCall& t = traces.back();
    EXPECT_EQ(t.component, u"Logserver");
    EXPECT_EQ(t.operation, u"SetValue");
    EXPECT_EQ(t.handle, c.handle);
    EXPECT_EQ(t.vt, c.vt);
    if (c.vt == VT_BSTR) {
      EXPECT_EQ(t.text, c.text);
    } else {
      EXPECT_EQ(t.lVal, c.lVal);
    }
  }
}

TEST_F(ItemTraceTest, ComponentNameIsCutTo256Characters) {
  // Set up by hand because Start fixes the component name; TearDown still ends and releases.
  kernel_ = FakeKernel::Create(true);
  kernel_->SetTracedItems({{7, u"x"}});
  trace_ = CItemTrace::Create();
  trace_->Initialise(kernel_.get(), std::u16string(300, u'n'));
  trace_->Trace(u"SetValue", 7, Int(KXT_INT32, 1));
  ASSERT_EQ(kernel_->Traces().size(), 1u);
  EXPECT_EQ(kernel_->Traces()[0].component, std::u16string(256, u'n'));
}

TEST_F(ItemTraceTest, EndUnadvisesAndStopsTracing) {
  Start(true);
  trace_->End();
  EXPECT_FALSE(kernel_->SinkAdvised());
  trace_->Trace(u"SetValue", 7, Int(KXT_INT32, 1));
  EXPECT_TRUE(kernel_->Traces().empty());
  EXPECT_EQ(trace_->OnTracedItemsChanged(), S_FALSE);
  // End has already returned the service reference, before any Release.
  EXPECT_EQ(kernel_->Refs(), 1u);
}

}  // namespace
}  // namespace kxls
