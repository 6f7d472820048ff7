// SetValue, the background writer, the entry counter and the kernel's
// value-change sink, against an in-process kernel.
#include "runtime/kernel_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/server_object.h"
#include "kx/com_ptr.h"
#include "runtime/async_value_writer.h"
#include "runtime/testing/fake_kernel.h"
#include "runtime/testing/value_block.h"

namespace kxls {
namespace {

using kx::ComPtr;
using kxtest::FakeKernel;
using kxtest::KernelWrite;
using kxtest::ValueBlock;

// The handle the fixture sets as the archive trigger; every OnValueChange case builds its trigger
// records on it and expects any reset to be written back to it.
constexpr LONG kTrigger = 4;

// Sets the whole 64-bit payload, not just the type's width, so a test can put bits above a narrow
// type and check which of them the code reads or clears.
KXVALUE Int(uint32_t type, uint64_t bits) {
  KXVALUE v{};
  v.type = type;
  v.u64 = bits;
  return v;
}

// Each test gets a fresh server object whose kernel link points at kernel_ and whose trigger
// handle is kTrigger; tests that count writes swap in a kernel of their own so earlier writes do
// not show.
class KernelLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    CKXEInterface* raw = nullptr;
    ASSERT_EQ(CKXEInterface::Create(&raw), S_OK);
    server_ = ComPtr<CKXEInterface>::Attach(raw);
    // The link takes its own reference to kernel_, which ObjectReleasedWhileWritesAreQueued counts
    // on when it waits for the server's reference to go.
    server_->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel_.get()));
    server_->kernelLink().SetTriggerHandle(kTrigger);
  }

  ComPtr<FakeKernel> kernel_ = FakeKernel::Create(true);
  ComPtr<CKXEInterface> server_;
};

// --- OnValueChange

TEST_F(KernelLinkTest, TriggerRecordsRequestPagingAndResetTheTrigger) {
  struct Written {
    uint32_t type;
    uint64_t bits;
  };
  // count is passed to OnValueChange as the record count and may be larger than the records the
  // block holds; paging is the expected NewLogbookPending; written lists the resets expected at
  // the trigger, in order.
  struct Case {
    const char* name;
    ValueBlock block;
    LONG count;
    bool paging;
    std::vector<Written> written;  // all to the trigger handle
  };
  // Worked cases: type 307 with 0xABCD00000000FFFF is nonzero, so it pages, and the reset clears
  // only the low 32 bits, leaving 0xABCD000000000000; type 370 with 0x100 reads as 0, so it
  // neither pages nor writes; a string on the trigger never pages; a count of 40 over one record
  // still handles that record.
  const Case cases[] = {
      {"type 310 value 1", ValueBlock().Record(kTrigger, 310, 1), 1, true, {{310, 0}}},
      {"type 310 value 0", ValueBlock().Record(kTrigger, 310, 0), 1, false, {}},
      {"only the first 32 bits are cleared", ValueBlock().Record(kTrigger, 307, 0xABCD00000000FFFF),
       1, true, {{307, 0xABCD000000000000}}},
      {"8-bit type with a zero low byte", ValueBlock().Record(kTrigger, 370, 0x100), 1, false, {}},
      {"other handles only", ValueBlock().Record(3, 310, 1).Record(5, 357, 9), 2, false, {}},
      {"trigger among others",
       ValueBlock().Record(3, 310, 9).String8(6, "x").Record(kTrigger, 357, 2), 3, true,
       {{357, 0}}},
      {"string value on the trigger", ValueBlock().String8(kTrigger, "1"), 1, false, {}},
      {"count beyond the data: whole records still count", ValueBlock().Record(kTrigger, 310, 1),
       40, true, {{310, 0}}},
      {"string offset outside the block", ValueBlock().Record(kTrigger, 265, 1000), 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kernel per case, so Writes() holds only the resets of this case.
    auto kernel = FakeKernel::Create(false);
    server_->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel.get()));
    // Cleared before each call, so the check afterwards sees only what this call set.
    server_->settings.NewLogbookPending = false;
    VARIANT block = c.block.Variant();
    // A copy of the block's bytes, compared after the call: the reset goes to the kernel, never
    // into the caller's block.
    const std::vector<uint8_t> before = c.block.Bytes();

    EXPECT_EQ(server_->OnValueChange(c.count, block, 0, 0), S_OK);

    EXPECT_EQ(server_->settings.NewLogbookPending, c.paging);
    const std::vector<KernelWrite> writes = kernel->Writes();
    ASSERT_EQ(writes.size(), c.written.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].handle, kTrigger);
      EXPECT_EQ(writes[i].type, c.written[i].type);
      EXPECT_EQ(writes[i].bits, c.written[i].bits);
    }
    EXPECT_EQ(std::memcmp(block.parray->pvData, before.data(), before.size()), 0)
        << "the caller's block was written to";
    // Frees the array that Variant() made for this case.
    VariantClear(&block);
  }
}

// A trigger variable of type 12: its VARIANT converted to an integer pages,
// and it is reset to 0 of the VARIANT's own type.
TEST_F(KernelLinkTest, VariantTriggerPagesByItsIntegerAndResetsToZeroOfItsType) {
  // number feeds VariantChangeType for the numeric types; text is the BSTR content; writtenText is
  // the text the reset must carry for VT_BSTR, null when the reset is a numeric 0.
  struct Case {
    const char* name;
    VARTYPE vt;
    double number;        // numeric types
    const char16_t* text;  // VT_BSTR
    bool paging;
    const char16_t* writtenText;  // VT_BSTR written back
  };
  // Worked cases: VT_R8 2.5 pages but 0.4 converts to 0 and does not; VT_BSTR "1" pages and is
  // reset to the text "0"; "abc" does not convert, so nothing pages and nothing is written.
  const Case cases[] = {
      {"VT_I4 1", VT_I4, 1, nullptr, true, nullptr},
      {"VT_I4 0", VT_I4, 0, nullptr, false, nullptr},
      {"VT_UI1 7", VT_UI1, 7, nullptr, true, nullptr},
      {"VT_R8 2.5", VT_R8, 2.5, nullptr, true, nullptr},
      {"VT_R8 0.4 rounds to 0", VT_R8, 0.4, nullptr, false, nullptr},
      {"VT_BOOL true", VT_BOOL, -1, nullptr, true, nullptr},
      {"VT_BSTR 1", VT_BSTR, 0, u"1", true, u"0"},
      {"VT_BSTR not a number", VT_BSTR, 0, u"abc", false, nullptr},
      {"VT_EMPTY", VT_EMPTY, 0, nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT v, number;
    VariantInit(&v);
    VariantInit(&number);
    // One VT_R8 source lets VariantChangeType make every numeric vt from the same number, VT_BOOL
    // true from -1 included.
    number.vt = VT_R8;
    number.dblVal = c.number;
    if (c.vt == VT_BSTR) {
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(c.text);
    } else if (c.vt != VT_EMPTY) {
      ASSERT_EQ(VariantChangeType(&v, &number, 0, c.vt), S_OK);
    }
    // A record on another handle comes first, so the trigger is the second of the two records that
    // the count of 2 covers.
    const ValueBlock b = ValueBlock().Record(3, 310, 1).Variant(kTrigger, v);
    VariantClear(&v);
    auto kernel = FakeKernel::Create(false);
    server_->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel.get()));
    server_->settings.NewLogbookPending = false;
    VARIANT block = b.Variant();

    EXPECT_EQ(server_->OnValueChange(2, block, 0, 0), S_OK);

    EXPECT_EQ(server_->settings.NewLogbookPending, c.paging);
    const std::vector<KernelWrite> writes = kernel->Writes();
    // A reset is written only when the trigger pages.
    ASSERT_EQ(writes.size(), c.paging ? 1u : 0u);
    if (c.paging) {
      EXPECT_EQ(writes[0].handle, kTrigger);
      // The reset is a VARIANT reference of the trigger's own vt, holding 0 or, for VT_BSTR, the
      // text "0".
      EXPECT_EQ(writes[0].type, KXT_VARIANT_REF);
      EXPECT_EQ(writes[0].referencedVt, c.vt);
      if (c.writtenText) {
        EXPECT_EQ(writes[0].referencedText, c.writtenText);
      } else {
        EXPECT_EQ(writes[0].referenced, 0);
      }
    }
    VariantClear(&block);
  }
}

// None of these blocks pages or writes; only the VT_ARRAY | VT_UI1 variant whose parray is null
// returns S_FALSE, the others S_OK.
TEST_F(KernelLinkTest, BlocksThatAreNotByteArraysOrHoldNoData) {
  VARIANT notArray{}, intArray{}, noArray{};
  VARIANT trigger = ValueBlock().Record(kTrigger, 310, 1).Variant();
  notArray.vt = VT_I4;
  notArray.lVal = 1;
  intArray.vt = VT_ARRAY | VT_I4;
  intArray.parray = SafeArrayCreateVector(VT_I4, 0, 6);
  // parray stays null from the value-initialisation above.
  noArray.vt = VT_ARRAY | VT_UI1;
  struct Case {
    const char* name;
    VARIANT block;
    LONG count;
    HRESULT hr;
  };
  // The two count cases reuse a valid trigger block, so the count alone is what stops the records
  // from being read.
  const Case cases[] = {
      {"not an array", notArray, 1, S_OK},
      {"array of another type", intArray, 1, S_OK},
      {"no array", noArray, 1, S_FALSE},
      {"count 0", trigger, 0, S_OK},
      {"negative count", trigger, -1, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_->OnValueChange(c.count, c.block, 0, 0), c.hr);
  }
  EXPECT_FALSE(server_->settings.NewLogbookPending);
  // The fixture's kernel is checked because no case here swaps it.
  EXPECT_TRUE(kernel_->Writes().empty());
  // Every access was ended: the array can be destroyed.
  EXPECT_EQ(SafeArrayDestroy(trigger.parray), S_OK);
  VariantClear(&intArray);
}

// Without a trigger (none configured, or the kernel did not know it) the
// handle is -1: a record the kernel sends with handle -1 pages nothing and
// writes nothing back.
TEST_F(KernelLinkTest, WithoutATriggerNoRecordPages) {
  // With the trigger handle at -1, the record's handle -1 equals it, so this shows that -1 is
  // taken as "no trigger" and not matched.
  server_->kernelLink().SetTriggerHandle(-1);
  server_->settings.NewLogbookPending = false;
  const ValueBlock b = ValueBlock().Record(-1, 310, 1);
  VARIANT block = b.Variant();
  EXPECT_EQ(server_->OnValueChange(1, block, 0, 0), S_OK);
  EXPECT_FALSE(server_->settings.NewLogbookPending);
  EXPECT_TRUE(kernel_->Writes().empty());
  VariantClear(&block);
}

// --- SetValue

TEST_F(KernelLinkTest, SetValuePassesValueAndStringText) {
  // put is what the fake kernel answers to the write; result is SetValue's expected return; text
  // is the string text the kernel received.
  struct Case {
    const char* name;
    KXVALUE value;
    HRESULT put;
    bool result;
    std::u16string text;
  };
  KXVALUE s8{}, s16{}, null8{};
  s8.type = KXT_STRING8;
  // The bytes are UTF-8 and must arrive as the UTF-16 text below, so SetValue converts 8-bit
  // strings as UTF-8.
  s8.str8 = "Gr\xC3\xBC\xC3\x9F" "e";  // UTF-8
  s16.type = KXT_STRING16;
  s16.str16 = u"sechzehn";
  null8.type = KXT_STRING8;
  // Only S_OK counts as taken: S_FALSE and E_FAIL both return false, yet the kernel still records
  // one write for each case; a null 8-bit string reaches it as empty text.
  const Case cases[] = {
      {"integer", Int(310, 42), S_OK, true, u""},
      {"8-bit string", s8, S_OK, true, u"Gr\u00fc\u00dfe"},
      {"UTF-16 string", s16, S_OK, true, u"sechzehn"},
      {"null string", null8, S_OK, true, u""},
      {"kernel says S_FALSE", Int(310, 1), S_FALSE, false, u""},
      {"kernel fails", Int(310, 1), E_FAIL, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = FakeKernel::Create(false);
    kernel->SetPutResult(c.put);
    server_->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel.get()));
    EXPECT_EQ(server_->kernelLink().SetValue(11, c.value), c.result);
    const std::vector<KernelWrite> writes = kernel->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].handle, 11);
    EXPECT_EQ(writes[0].type, c.value.type);
    EXPECT_EQ(writes[0].bits, c.value.u64);
    EXPECT_EQ(writes[0].text, c.text);
  }
}

TEST_F(KernelLinkTest, SetValueTracesTracedWritesAndNothingWithoutKernel) {
  // The fake kernel's item trace follows only handle 7.
  kernel_->SetTracedItems({{7, u"Counter"}});
  tagSERVER_STATE state;
  // SStartServer creates the item trace that SetValue consults.
  ASSERT_EQ(server_->SStartServer(0, &state), S_OK);  // creates the item trace
  ASSERT_TRUE(server_->kernelLink().itemTrace());

  EXPECT_TRUE(server_->kernelLink().SetValue(7, Int(310, 5)));
  EXPECT_TRUE(server_->kernelLink().SetValue(8, Int(310, 5)));  // not traced
  // Of the two writes only the one to handle 7 is traced, and the trace carries the written 5.
  ASSERT_EQ(kernel_->Traces().size(), 1u);
  EXPECT_EQ(kernel_->Traces()[0].operation, u"SetValue");
  EXPECT_EQ(kernel_->Traces()[0].lVal, 5);

  // Without a kernel SetValue returns false and neither writes nor traces, so both counts stay
  // where the two earlier writes left them.
  server_->kernelLink().SetKernel(nullptr);
  EXPECT_FALSE(server_->kernelLink().SetValue(7, Int(310, 6)));
  EXPECT_EQ(kernel_->Traces().size(), 1u);
  EXPECT_EQ(kernel_->Writes().size(), 2u);
  // Stops the server, which ends the item trace it started.
  EXPECT_EQ(server_->SStopServer(), S_OK);
}

// --- SetValueAsync

TEST_F(KernelLinkTest, AsyncWritesArriveInOrderFromOneThread) {
  // Ten thousand writes from one thread must arrive in queue order, and the writer starts its
  // thread once for all of them.
  constexpr int kWrites = 10000;
  for (int i = 1; i <= kWrites; ++i) server_->kernelLink().SetValueAsync(3, Int(310, i));
  // Flush waits for every write queued so far, so Writes() is complete afterwards.
  server_->kernelLink().ValueWriter().Flush();
  const std::vector<KernelWrite> writes = kernel_->Writes();
  ASSERT_EQ(writes.size(), size_t{kWrites});
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(writes[i].bits, uint64_t(i + 1)) << "write " << i;
  }
  EXPECT_EQ(server_->kernelLink().ValueWriter().ThreadsStarted(), 1);
}

TEST_F(KernelLinkTest, AsyncWritesCopyTheirValues) {
  char text8[] = "eight";
  char16_t text16[] = u"sixteen";
  VARIANT referenced;
  VariantInit(&referenced);
  referenced.vt = VT_I4;
  referenced.lVal = 42;
  KXVALUE s8{}, s16{}, var{};
  s8.type = KXT_STRING8;
  s8.str8 = text8;
  s16.type = KXT_STRING16;
  s16.str16 = text16;
  var.type = KXT_VARIANT_REF;
  var.pvar = &referenced;

  // The fake kernel holds writes back, so the originals below are changed while their copies are
  // still queued.
  kernel_->HoldWrites(true);  // keep them queued while the originals change
  server_->kernelLink().SetValueAsync(1, s8);
  server_->kernelLink().SetValueAsync(2, s16);
  server_->kernelLink().SetValueAsync(3, var);
  // Overwrites every character but the terminator; a queued pointer to text8 would then show
  // "xxxxx".
  std::memset(text8, 'x', sizeof(text8) - 1);
  text16[0] = u'X';
  referenced.lVal = 0;
  kernel_->HoldWrites(false);
  server_->kernelLink().ValueWriter().Flush();

  const std::vector<KernelWrite> writes = kernel_->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].text, u"eight");
  EXPECT_EQ(writes[1].text, u"sixteen");
  // The 42 arrives, not the 0 set after queuing, so the referenced VARIANT was copied as well.
  EXPECT_EQ(writes[2].referenced, 42);
}

// The client lets go while writes are queued: they all still arrive, and the
// object goes away on the writer's thread once the last one is made.
TEST_F(KernelLinkTest, ObjectReleasedWhileWritesAreQueued) {
  constexpr int kWrites = 500;
  // Taken before the release, so the drop of the server's reference can be awaited below.
  const ULONG kernelRefs = kernel_->Refs();  // the test's and the server's
  kernel_->HoldWrites(true);
  // With the kernel holding writes, all 500 are still queued when server_.Reset() drops the test's
  // last reference; only the writer keeps the server object alive then.
  for (int i = 1; i <= kWrites; ++i) server_->kernelLink().SetValueAsync(3, Int(310, i));
  server_.Reset();
  kernel_->HoldWrites(false);

  ASSERT_TRUE(kernel_->WaitForWrites(kWrites));
  // The kernel's count falls by one only when the server object and its link's kernel reference
  // are gone.
  ASSERT_TRUE(kernel_->WaitForRefs(kernelRefs - 1)) << "the server object was not destroyed";
  const std::vector<KernelWrite> writes = kernel_->Writes();
  ASSERT_EQ(writes.size(), size_t{kWrites});
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(writes[i].bits, uint64_t(i + 1));
}

TEST_F(KernelLinkTest, EntryCounterIsWrittenWhenRegistered) {
  // Without a counter handle the entry is still counted, but no write is queued.
  server_->kernelLink().CountEntries();  // "__LOG_ENTRIES" not registered
  server_->kernelLink().ValueWriter().Flush();
  EXPECT_TRUE(kernel_->Writes().empty());
  EXPECT_EQ(server_->kernelLink().entriesCounted(), 1u);  // counted all the same

  server_->kernelLink().SetCounterHandle(9);
  // The three single entries take the count from 1 to 2, 3 and 4; the batch of 1000 then adds 1000
  // at once, giving 1004 in a single write.
  for (int i = 0; i < 3; ++i) server_->kernelLink().CountEntries();
  server_->kernelLink().CountEntries(1000);  // a batch: one write for all its entries
  server_->kernelLink().ValueWriter().Flush();
  const std::vector<KernelWrite> writes = kernel_->Writes();
  ASSERT_EQ(writes.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(writes[i].handle, 9);
    EXPECT_EQ(writes[i].type, uint32_t{KXT_INT32});
    EXPECT_EQ(writes[i].bits, i < 3 ? i + 2 : 1004u);
  }
}

}  // namespace
}  // namespace kxls
