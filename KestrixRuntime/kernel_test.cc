/*
 * Exercises the kernel through its COM interfaces. A fixture builds a kernel from three variable
 * rows and one client row and takes its IKXEvents connection point. The tests then drive
 * registration, reads and writes, sink advising and connecting, client lookup and the item trace
 * service against that kernel. Events are delivered on the kernel's delivery thread, so each test
 * calls Flush before it inspects what a sink recorded.
 */
#include "kernel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kx/bstr.h"
#include "kx/utf.h"
#include "test_support.h"

namespace kxrt {
namespace {

using testing::RecordingSink;
using testing::Value;

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trigger is int32 starting at "0", Batch is a UTF-16 string starting at "B17", and Small is
    // int8 with an empty text. Batch is the only row whose last field is true, and the trace test
    // reads that back as its traced flag.
    std::vector<VariableRow> vars = {
        {u"Trigger", KXT_INT32, true, u"0", false},
        {u"Batch", KXT_STRING16, true, u"B17", true},
        {u"Small", KXT_INT8, false, u"", false},
    };
    // Attach adopts the single reference Create returns without adding one. The one client row
    // makes client 7 known as alice on plc-01.
    kernel_ = kx::ComPtr<Kernel>::Attach(Kernel::Create(vars, {{7, u"alice", u"plc-01"}}));
    // All value-change sinks in these tests are advised on this point; the trace test looks up its
    // own point separately.
    ASSERT_EQ(kernel_->FindConnectionPoint(IID_IKXEvents, point_.Put()), S_OK);
  }

  // Only the handle is returned; the HRESULT and the three out words are dropped, so an unknown
  // name shows up here as -1.
  LONG Register(ULONG client, const char16_t* name, LONG notify) {
    LONG handle = -1, o1 = 0, o2 = 0, o3 = 0;
    kx::BStr n{std::u16string_view(name)};
    kernel_->RegisterVariable(client, n.get(), notify, 0, &handle, &o1, &o2, &o3, 0, 0);
    return handle;
  }

  // Advises a new sink and returns its cookie.
  DWORD Advise(RecordingSink* sink) {
    DWORD cookie = 0;
    EXPECT_EQ(point_->Advise(sink, &cookie), S_OK);
    // A zero cookie would be indistinguishable from the initial value, so every successful Advise
    // must hand out a nonzero one.
    EXPECT_NE(cookie, 0u);
    return cookie;
  }

  kx::ComPtr<Kernel> kernel_;
  kx::ComPtr<IConnectionPoint> point_;
};

TEST_F(KernelTest, UnknownNamesGiveMinusOneAndLogEntriesAlwaysExists) {
  // The handle is preset to 5 so the check below proves RegisterVariable overwrote it with -1.
  LONG handle = 5, o1 = 0, o2 = 0, o3 = 0;
  kx::BStr unknown{std::u16string_view(u"NoSuchVariable")};
  EXPECT_EQ(kernel_->RegisterVariable(1, unknown.get(), 0, 0, &handle, &o1, &o2, &o3, 0, 0),
            S_FALSE);
  EXPECT_EQ(handle, -1);

  // The built-in variable is created as "__LOG_ENTRIES"; the lowercase spelling still finds it
  // because names are keyed by their ASCII-lowercased form.
  LONG logEntries = Register(1, u"__log_entries", 0);  // names ignore ASCII case
  ASSERT_GE(logEntries, 0);
  KXVALUE v{};
  kx::BStr text;
  ASSERT_EQ(kernel_->GetValue(logEntries, &v, text.Put()), S_OK);
  EXPECT_EQ(v.type, KXT_INT32);
  EXPECT_EQ(v.i32, 0);
  // A non-string variable hands back no text at all, not an empty one.
  EXPECT_TRUE(text.IsNull());
  // Handles are valid only from 1 up to the number of variables, so 9999 is rejected rather than
  // read.
  EXPECT_EQ(kernel_->GetValue(9999, &v, text.Put()), E_INVALIDARG);
}

// Each case creates a fresh variable, writes one value into it and reads it back; a rejected write
// must leave the initial 0 in place.
TEST_F(KernelTest, IntegerWritesAreRangeChecked) {
  struct Case {
    uint32_t varType;
    KXVALUE in;
    HRESULT hr;
    // This is compared through the i64 member, while unsigned storage is read back into u64, so an
    // unsigned 0xFFFFFFFF reads here as 4294967295 rather than -1.
    int64_t readBack;  // as sign- or zero-extended 64-bit value
  };
  // For example, int32 -1 into KXT_INT32_B first overflows VT_UI4; the retry as VT_I4 keeps the
  // bits 0xFFFFFFFF. The unknown type code 4711 is refused before any conversion, with
  // DISP_E_BADVARTYPE.
  const Case cases[] = {
      {KXT_INT8, Value(KXT_INT32, 127), S_OK, 127},
      {KXT_INT8, Value(KXT_INT32, 128), DISP_E_OVERFLOW, 0},
      {KXT_INT8_B, Value(KXT_INT32, -128), S_OK, -128},
      {KXT_INT16, Value(KXT_INT32, -32769), DISP_E_OVERFLOW, 0},
      {KXT_UINT8, Value(KXT_INT32, -1), DISP_E_OVERFLOW, 0},
      {KXT_UINT8, Value(KXT_INT8, 255), DISP_E_OVERFLOW, 0},  // int8 255 is -1
      {KXT_UINT16, Value(KXT_INT32, 65535), S_OK, 65535},
      {KXT_UINT16_B, Value(KXT_INT32, 65536), DISP_E_OVERFLOW, 0},
      {KXT_INT32, Value(KXT_INT64, 2147483648LL), DISP_E_OVERFLOW, 0},
      {KXT_INT32, Value(KXT_UINT16, 65535), S_OK, 65535},
      {KXT_INT32_B, Value(KXT_INT32, -1), S_OK, 0xFFFFFFFFLL},  // 32-bit word keeps bits
      {KXT_INT32_C, Value(KXT_INT64, 4294967295LL), S_OK, 0xFFFFFFFFLL},
      {KXT_INT32_C, Value(KXT_INT64, 4294967296LL), DISP_E_OVERFLOW, 0},
      {KXT_INT64, Value(KXT_INT32, -5), S_OK, -5},
      {KXT_UINT64, Value(KXT_INT32, -5), DISP_E_OVERFLOW, 0},
      {KXT_INT32, Value(4711, 1), DISP_E_BADVARTYPE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.varType << " <- " << c.in.type << ":"
                                      << c.in.i64);
    // The case's index in the array gives a distinct name (V0, V1, …), so no case reuses a
    // variable another case already wrote.
    std::u16string name = u"V" + kx::Utf8ToUtf16(std::to_string(&c - cases));
    kx::BStr bname{std::u16string_view(name)};
    ASSERT_EQ(kernel_->CreateVariable(bname.get(), static_cast<LONG>(c.varType)), S_OK);
    LONG h = Register(1, name.c_str(), 0);
    // A null text means the KXVALUE alone supplies the value.
    EXPECT_EQ(kernel_->PutValue(h, c.in, nullptr), c.hr);
    KXVALUE out{};
    ASSERT_EQ(kernel_->GetValue(h, &out, nullptr), S_OK);
    // The type read back is always the variable's own type, whether or not the write succeeded.
    EXPECT_EQ(out.type, c.varType);
    EXPECT_EQ(out.i64, c.readBack);
  }
}

TEST_F(KernelTest, StringsComeFromTheTextOrThePointer) {
  LONG batch = Register(1, u"Batch", 0);
  KXVALUE out{};
  kx::BStr text;
  ASSERT_EQ(kernel_->GetValue(batch, &out, text.Put()), S_OK);
  EXPECT_EQ(out.type, KXT_STRING16);
  // String reads leave the pointer null and deliver the value only as a newly allocated BSTR.
  EXPECT_EQ(out.str16, nullptr);
  EXPECT_EQ(text.view(), u"B17");  // loaded from the variable row

  KXVALUE in{};
  in.type = KXT_STRING8;
  // The UTF-8 input is converted to UTF-16 on the way in, so the non-ASCII letters must survive
  // the round trip.
  in.str8 = "Grüße";
  ASSERT_EQ(kernel_->PutValue(batch, in, nullptr), S_OK);
  kernel_->GetValue(batch, &out, text.Put());
  EXPECT_EQ(text.view(), u"Grüße");

  kx::BStr fromText{std::u16string_view(u"B18")};
  in.type = KXT_STRING16;
  in.str16 = u"ignored";
  // A non-null text takes precedence, so the str16 pointer's content never reaches the variable.
  ASSERT_EQ(kernel_->PutValue(batch, in, fromText.get()), S_OK);
  kernel_->GetValue(batch, &out, text.Put());
  EXPECT_EQ(text.view(), u"B18");

  // A text that is no number does not go into a numeric variable.
  EXPECT_EQ(kernel_->PutValue(Register(1, u"Trigger", 0), in, fromText.get()),
            DISP_E_TYPEMISMATCH);
}

TEST_F(KernelTest, ValueChangesReachOnlyConnectedNotifyTwoClients) {
  auto* wanted = new RecordingSink;
  auto* readOnly = new RecordingSink;
  auto* notConnected = new RecordingSink;
  // Sinks a and b are connected below; sink c is only advised and never connected.
  DWORD a = Advise(wanted), b = Advise(readOnly), c = Advise(notConnected);
  ASSERT_EQ(kernel_->ConnectSink(a), S_OK);
  ASSERT_EQ(kernel_->ConnectSink(b), S_OK);
  // A cookie that no sink was advised with cannot be connected.
  EXPECT_EQ(kernel_->ConnectSink(12345), CONNECT_E_NOCONNECTION);
  LONG h = Register(a, u"Trigger", 2);
  // The handle depends only on the name, so every client gets the same handle whatever notify
  // value it asks for.
  EXPECT_EQ(Register(b, u"Trigger", 0), h);
  EXPECT_EQ(Register(c, u"Trigger", 2), h);

  ASSERT_EQ(kernel_->PutValue(h, Value(KXT_INT32, 1), nullptr), S_OK);
  kernel_->Flush();
  auto blocks = wanted->blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // Each record is 24 bytes: the handle in the first 4 bytes, then the 16-byte KXVALUE at offset
  // 8. Bytes 4 to 7 are not checked.
  ASSERT_EQ(blocks[0].size(), 24u);
  int32_t handle;
  KXVALUE v;
  std::memcpy(&handle, blocks[0].data(), 4);
  std::memcpy(&v, blocks[0].data() + 8, 16);
  EXPECT_EQ(handle, h);
  EXPECT_EQ(v.type, KXT_INT32);
  EXPECT_EQ(v.i32, 1);
  // readOnly registered with notify 0, and notConnected was never connected, so neither qualifies
  // for delivery.
  EXPECT_TRUE(readOnly->blocks().empty());
  EXPECT_TRUE(notConnected->blocks().empty());

  // After unregistering or disconnecting nothing more arrives.
  EXPECT_EQ(kernel_->UnregisterVariable(a, h), S_OK);
  // Only a's registration is gone; the write still succeeds for the variable itself.
  kernel_->PutValue(h, Value(KXT_INT32, 2), nullptr);
  kernel_->Flush();
  EXPECT_EQ(wanted->blocks().size(), 1u);

  // Each sink is unadvised before the test drops the reference it got from new.
  for (DWORD cookie : {a, b, c}) point_->Unadvise(cookie);
  for (RecordingSink* s : {wanted, readOnly, notConnected}) s->Release();
}

TEST_F(KernelTest, FailingOrSelfUnadvisingSinkDoesNotStopOthers) {
  auto* failing = new RecordingSink;
  auto* leaving = new RecordingSink;
  auto* steady = new RecordingSink;
  // From here on, every event delivered to this sink returns E_FAIL.
  failing->FailWith(E_FAIL);
  LONG h = -1;
  std::vector<DWORD> cookies;
  for (RecordingSink* s : {failing, leaving, steady}) {
    DWORD cookie = Advise(s);
    cookies.push_back(cookie);
    kernel_->ConnectSink(cookie);
    // All three sinks register Trigger with notify 2, so h ends up the same handle on every pass.
    h = Register(cookie, u"Trigger", 2);
  }
  // While handling its first event, this sink unadvises its own cookie, in the middle of a
  // delivery.
  leaving->UnadviseOnFirstEvent(point_.get(), cookies[1]);

  for (int i = 1; i <= 3; ++i) kernel_->PutValue(h, Value(KXT_INT32, i), nullptr);
  kernel_->Flush();
  // The failing sink still receives all three writes, and the leaving sink stops after the first;
  // neither stops delivery to the steady sink.
  EXPECT_EQ(failing->blocks().size(), 3u);
  EXPECT_EQ(leaving->blocks().size(), 1u);
  ASSERT_EQ(steady->blocks().size(), 3u);
  int32_t last;
  // The record's KXVALUE starts at byte 8 and its int32 payload 8 bytes into that, the same layout
  // the previous test unpacks.
  std::memcpy(&last, steady->blocks()[2].data() + 8 + 8, 4);
  EXPECT_EQ(last, 3);  // in the order of the writes

  // cookies[1] was already unadvised by the leaving sink itself, so only the other two remain.
  point_->Unadvise(cookies[0]);
  point_->Unadvise(cookies[2]);
  for (RecordingSink* s : {failing, leaving, steady}) s->Release();
}

TEST_F(KernelTest, ClientInfoAnswersKnownClientsOnly) {
  kx::ComPtr<IKXClientInfo> info;
  ASSERT_EQ(kernel_.As(IID_IKXClientInfo, &info), S_OK);
  kx::BStr user, machine;
  ASSERT_EQ(info->LookupClientUser(7, user.Put()), S_OK);
  ASSERT_EQ(info->LookupClientMachine(7, machine.Put()), S_OK);
  EXPECT_EQ(user.view(), u"alice");
  EXPECT_EQ(machine.view(), u"plc-01");

  // An unknown client yields S_FALSE together with a null BSTR, not an error.
  EXPECT_EQ(info->LookupClientUser(8, user.Put()), S_FALSE);
  EXPECT_TRUE(user.IsNull());
  kx::BStr bob{std::u16string_view(u"bob")}, pc{std::u16string_view(u"pc-2")};
  ASSERT_EQ(info->RegisterClient(8, bob.get(), pc.get()), S_OK);
  ASSERT_EQ(info->LookupClientUser(8, user.Put()), S_OK);
  EXPECT_EQ(user.view(), u"bob");
  EXPECT_EQ(info->UnregisterClient(8), S_OK);
  // Once the client is unregistered, lookups are back to S_FALSE.
  EXPECT_EQ(info->LookupClientMachine(8, machine.Put()), S_FALSE);
}

// AddRef and Release return constants and never delete, so this sink can live on the stack; it
// must be unadvised before it goes out of scope.
class TraceEventsSink final : public IKXItemTraceEvents {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IKXItemTraceEvents) return E_NOINTERFACE;
    *ppv = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnTracedItemsChanged() override {
    ++calls;
    return S_OK;
  }
  // Atomic because OnTracedItemsChanged runs on the kernel's delivery thread while the test thread
  // reads the count.
  std::atomic<int> calls{0};
};

// The caller owns both out arrays: each name is freed with SysFreeString and both arrays with
// CoTaskMemFree after copying.
std::vector<std::pair<std::u16string, LONG>> TracedItems(IKXItemTraceSource* source) {
  BSTR* names = nullptr;
  LONG* handles = nullptr;
  // Preset to -1 so a call that never sets the count shows up as an empty result.
  LONG count = -1;
  EXPECT_EQ(source->GetTracedItems(&names, &handles, &count), S_OK);
  std::vector<std::pair<std::u16string, LONG>> out;
  for (LONG i = 0; i < count; ++i) {
    out.emplace_back(kx::AsView(names[i]), handles[i]);
    SysFreeString(names[i]);
  }
  CoTaskMemFree(names);
  CoTaskMemFree(handles);
  return out;
}

TEST_F(KernelTest, ItemTraceListsTracedVariablesAndWritesTraceLines) {
  // Collects the lines written while it lives, so the TraceItem output can be read back below.
  testing::MessageLog log;
  kx::ComPtr<IKXItemTraceSource> source;
  ASSERT_EQ(kernel_.As(IID_IKXItemTraceSource, &source), S_OK);
  kx::ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(kernel_.As(IID_IConnectionPointContainer, &cpc), S_OK);
  kx::ComPtr<IConnectionPoint> point;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IKXItemTraceEvents, point.Put()), S_OK);
  TraceEventsSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

  LONG batch = Register(1, u"Batch", 0), trigger = Register(1, u"Trigger", 0);
  using Items = std::vector<std::pair<std::u16string, LONG>>;
  // Batch is the only variable traced at start, because of its row.
  EXPECT_EQ(TracedItems(source.get()), (Items{{u"Batch", batch}}));  // from the Traced column

  EXPECT_EQ(kernel_->SetItemTraced(trigger, VARIANT_TRUE), S_OK);
  // Setting the same flag twice answers S_FALSE and posts no event, so exactly one notification
  // arrives after Flush.
  EXPECT_EQ(kernel_->SetItemTraced(trigger, VARIANT_TRUE), S_FALSE);  // no change, no event
  kernel_->Flush();
  EXPECT_EQ(sink.calls.load(), 1);
  // In handle order.
  EXPECT_EQ(TracedItems(source.get()), (Items{{u"Trigger", trigger}, {u"Batch", batch}}));

  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = 42;
  kx::BStr component{std::u16string_view(u"LogServer")}, op{std::u16string_view(u"SetValue")};
  // The trace line combines component, level, code, operation, the variable's name and handle, and
  // the value's text (VT_I4 42 becomes "42").
  ASSERT_EQ(source->TraceItem(component.get(), op.get(), trigger, value, 0), S_OK);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("LogServer trace level=0 code=0x00000000 SetValue Trigger (handle " +
                          std::to_string(trigger) + ") = 42"),
            std::string::npos)
      << lines[0];
  point->Unadvise(cookie);
}

}  // namespace
}  // namespace kxrt
