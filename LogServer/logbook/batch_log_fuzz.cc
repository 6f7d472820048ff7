// Log on arbitrary arguments. The input decodes to a tree of VARIANTs:
// arrays of numbers, strings, dates and VARIANTs, references, arrays that
// are missing, of another type than announced, of several dimensions or
// nested, with any bounds and counts. Mostly the tree is an array of
// VARIANTs, so that the batch form sees it; the call's own category, event,
// cookie, time stamp and texts come from the input too. Log must neither
// crash nor read outside what it was given, and the entries go into a real
// logbook file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include "catalogue/catalogue.h"
#include "frame/server_object.h"
#include "kx/bstr.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "store/store.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"

namespace {

kxls::CKXEInterface* g_server = nullptr;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  double Double() {
    uint64_t bits = uint64_t{U32()} << 32 | U32();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// What one input builds; elements are counted so that nesting stays small.
struct Tree {
  std::deque<VARIANT> referenced;  // targets of VT_BYREF | VT_VARIANT
  int budget = 2000;
  ~Tree() {
    for (VARIANT& v : referenced) VariantClear(&v);
  }
};

LONG Number(Input& in) {
  static constexpr LONG kNear[] = {0, 5, 7, 60, 1, 2, 9, 99, -1, 1000};
  const uint8_t b = in.Byte();
  return b % 4 == 0 ? static_cast<LONG>(in.U32()) : kNear[b % 10];
}

// Catalogue names, text references, or raw UTF-16 units (control
// characters, surrogate halves and NULs included); sometimes null.
BSTR String(Input& in) {
  static constexpr const char16_t* kNear[] = {
      u"Alarm", u"High", u"Low", u"User", u"LogOn", u"LogOff", u"Empty", u"Off", u"",
      u"@MSG|$A", u"$17|$$5", u"ca\x01rla"};
  const uint8_t b = in.Byte();
  if (b % 8 == 0) return nullptr;
  if (b % 2 == 0) return kx::BStr(std::u16string_view(kNear[b / 2 % 12])).Detach();
  std::u16string s(in.Byte() % 80, u'\0');
  for (char16_t& c : s) c = static_cast<char16_t>(in.Byte() << 8 | in.Byte());
  return kx::BStr(s).Detach();
}

DATE Date(Input& in) {
  const uint8_t b = in.Byte();
  if (b % 3 == 0) return in.Double();  // NaN, infinities, huge values
  return 46368.0 + b / 7.0;
}

void Decode(Input& in, VARIANT* out, Tree& tree, int depth);

// An array of elem with 1 to 3 dimensions; the VARIANT announces vt.
void DecodeArray(Input& in, VARIANT* out, Tree& tree, int depth, VARTYPE vt, VARTYPE elem) {
  const uint8_t shape = in.Byte();
  const uint32_t dims = shape % 5 == 0 ? 2 + shape % 2 : 1;
  SAFEARRAYBOUND bounds[3];
  uint64_t total = 1;
  for (uint32_t d = 0; d < dims; ++d) {
    const uint8_t b = in.Byte();
    bounds[d].cElements = b % 16 == 15 ? 9 + in.Byte() % 56 : b % 9;
    bounds[d].lLbound = static_cast<int8_t>(in.Byte());
    total *= bounds[d].cElements;
  }
  if (static_cast<int64_t>(total) > tree.budget) return;  // left VT_EMPTY
  tree.budget -= static_cast<int>(total);
  SAFEARRAY* a = SafeArrayCreate(elem, dims, bounds);
  if (!a) return;
  for (uint64_t i = 0; i < total; ++i) {
    switch (elem) {
      case VT_I4: static_cast<LONG*>(a->pvData)[i] = Number(in); break;
      case VT_BSTR: static_cast<BSTR*>(a->pvData)[i] = String(in); break;
      case VT_DATE: static_cast<DATE*>(a->pvData)[i] = Date(in); break;
      case VT_R8: static_cast<double*>(a->pvData)[i] = in.Double(); break;
      case VT_VARIANT: Decode(in, &static_cast<VARIANT*>(a->pvData)[i], tree, depth + 1); break;
      default: break;  // zeroed
    }
  }
  out->vt = VT_ARRAY | vt;
  out->parray = a;
}

void Decode(Input& in, VARIANT* out, Tree& tree, int depth) {
  VariantInit(out);
  static constexpr VARTYPE kElems[] = {VT_I4, VT_BSTR, VT_DATE, VT_VARIANT, VT_R8, VT_I2};
  const uint8_t kind = in.Byte();
  switch (depth > 3 ? kind % 3 : kind % 12) {
    case 0: break;  // VT_EMPTY
    case 1:
      out->vt = VT_I4;
      out->lVal = Number(in);
      break;
    case 2:
      out->vt = VT_BSTR;
      out->bstrVal = String(in);
      break;
    case 3: DecodeArray(in, out, tree, depth, VT_I4, VT_I4); break;
    case 4: DecodeArray(in, out, tree, depth, VT_BSTR, VT_BSTR); break;
    case 5: DecodeArray(in, out, tree, depth, VT_DATE, VT_DATE); break;
    case 6:
    case 7: DecodeArray(in, out, tree, depth, VT_VARIANT, VT_VARIANT); break;
    case 8:  // an array type without its array
      out->vt = VT_ARRAY | kElems[in.Byte() % 4];
      out->parray = nullptr;
      break;
    case 9: {  // a reference, possibly to nothing
      out->vt = VT_BYREF | VT_VARIANT;
      out->pvarVal = nullptr;
      if (in.Byte() % 8 == 0) break;
      // Taken before decoding: the nested ones are added behind it.
      VARIANT* target = &tree.referenced.emplace_back();
      Decode(in, target, tree, depth + 1);
      out->pvarVal = target;
      break;
    }
    case 10: {  // announced as one element type, holding another
      const VARTYPE said = kElems[in.Byte() % 4], held = kElems[in.Byte() % 6];
      DecodeArray(in, out, tree, depth, said, held);
      break;
    }
    case 11: DecodeArray(in, out, tree, depth, VT_R8, VT_R8); break;
  }
}

// The argument of the call: mostly a batch of 0 to 9 elements.
void DecodeArgument(Input& in, VARIANT* arg, Tree& tree) {
  const uint8_t b = in.Byte();
  if (b % 4 == 3) {
    Decode(in, arg, tree, 0);
    return;
  }
  VariantInit(arg);
  const SAFEARRAYBOUND bound = {static_cast<uint32_t>(in.Byte() % 10), 0};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!a) return;
  for (uint32_t i = 0; i < bound.cElements; ++i) {
    Decode(in, &static_cast<VARIANT*>(a->pvData)[i], tree, 1);
  }
  arg->vt = VT_ARRAY | VT_VARIANT;
  arg->parray = a;
  if (b % 4 == 2) {  // the batch by reference
    tree.referenced.push_back(*arg);
    VariantInit(arg);
    arg->vt = VT_BYREF | VT_VARIANT;
    arg->pvarVal = &tree.referenced.back();
  }
}

void AddCategory(int32_t id, const char16_t* name, bool disabled,
                 std::initializer_list<std::pair<int32_t, const char16_t*>> events) {
  int32_t got = id;
  g_server->catalogue().AddCategory(name, 0, disabled, &got, false);
  for (const auto& [eid, ename] : events) {
    int32_t e = eid;
    g_server->catalogue().AddEvent(id, ename, 0, false, &e, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/kxfuzz-log.XXXXXX";
  if (::mkdtemp(dir) == nullptr) abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  ::setenv("KX_RUNTIME_LOG", "/dev/null", 0);
  kxls::InitReporting(u"LogServer", 0);
  if (kxls::CKXEInterface::Create(&g_server) != S_OK) abort();
  const std::u16string base = kx::Utf8ToUtf16(dir);
  std::filesystem::create_directories(std::string(dir) + "/Logs");
  kxls::LogbookSettings& s = g_server->settings;
  s.LogPath = base + u"/Logs";
  s.LastFilePath = base + u"/data/Plant1_LogbookLF.KXY";
  s.IndexFilePath = base + u"/data/Plant1_Logbook.KXY";
  s.ComputerName = u"station1";
  s.SystemUserText = u"System";
  s.FastSave = true;
  s.PageEvent = static_cast<int32_t>(kxls::PageMode::kNever);
  AddCategory(5, u"Alarm", false, {{1, u"High"}, {2, u"Low"}});
  AddCategory(60, u"User", false, {{1, u"LogOn"}, {2, u"LogOff"}});
  AddCategory(7, u"Empty", false, {});
  AddCategory(9, u"Off", true, {{1, u"On"}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int runs = 0;
  Input in(data, size);
  const uint8_t flags = in.Byte();
  {
    kxls::NamedLockGuard lock(kxls::LogbookLock(), "fuzz");
    g_server->settings.SaveUsers = flags & 1;
    g_server->settings.SingleStationUserTracking = flags & 2;
    // The logbook is started afresh now and then, so it stays small.
    if (++runs % 4096 == 0) {
      g_server->logbook().CloseLogbook();
      kxdb::RemoveStoreFiles(g_server->settings.CurrentPath);
    }
  }
  const ULONG cookie = flags & 4 ? in.U32() : in.Byte() % 8;
  const LONG cat = Number(in), event = Number(in);
  const DATE stamp = flags & 8 ? Date(in) : 0;
  kx::BStr text = kx::BStr::Attach(String(in)), param1 = kx::BStr::Attach(String(in));
  const LONG param2 = Number(in);
  Tree tree;
  VARIANT arg;
  DecodeArgument(in, &arg, tree);
  g_server->Log(cookie, cat, event, stamp, text.get(), param1.get(), param2, &arg);
  VariantClear(&arg);
  return 0;
}
