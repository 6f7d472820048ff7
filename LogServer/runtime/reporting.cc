// Reports go to the controller's message sink when there is one, otherwise
// to the runtime log. Message-table texts can be sent in a code form ("$"
// text number, then "|$" parameters) that the runtime's text server resolves
// in the reader's language later.
#include "runtime/reporting.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "resources/resources.h"
#include "runtime/controller_link.h"
#include "runtime/runtime_log.h"

namespace kxls {
namespace {

// Room for the system text of an HRESULT and for a code-form entry before it is split at "#".
constexpr size_t kSystemTextCapacity = 1028;
// Set in the id of every coded report sent to the sink, and cleared in the id of a withdrawal.
constexpr uint32_t kReportBit = 0x80000000u;

struct ReportingState {
  std::mutex mu;                              // guards every field below
  std::u16string component;                   // at most 100 units; empty until InitReporting
  bool moduleBound = false;                   // message table usable
  // -100 until InitReporting sets the caller's group.
  int32_t textGroup = -100;                   // 0 = never use the code form
  uint32_t language = kLangEnglish;           // 1031 when the registry says so
  kx::ComPtr<IKXMessageSink> sink;            // the controller's message sink
  kx::ComPtr<IKXTextServer> textServer;       // for the code form and references
};

ReportingState& State() {
  // Allocated and never deleted, so reports made while static objects are destroyed still find the
  // state.
  static ReportingState* s = new ReportingState();  // outlives static destructors
  return *s;
}

// True while a code-form lookup waits for the text server; reports made
// meanwhile, on any thread, use the plain form.
std::atomic<bool> g_lookupInProgress{false};

// At most capacity - 1 units, never half a surrogate pair.
std::u16string Cut(std::u16string text, size_t capacity) {
  // Example: capacity 5 keeps at most 4 units, or 3 when the fourth would start a surrogate pair;
  // capacity 0 gives an empty text.
  if (capacity == 0) return {};
  text.resize(kx::Utf16CutPoint(text, capacity - 1));
  return text;
}

// Takes one "\n" and then one "\r", so both "\r\n" and a lone "\r" are removed.
void StripLineEnd(std::u16string* text) {
  if (!text->empty() && text->back() == u'\n') text->pop_back();
  if (!text->empty() && text->back() == u'\r') text->pop_back();
}

std::u16string VFormat(const char* format, va_list args) {
  // Four bytes for each of kReportCapacity units, the most a UTF-8 character takes; the result is
  // cut to kReportCapacity units anyway.
  std::vector<char> buf(kReportCapacity * 4);
  int n = std::vsnprintf(buf.data(), buf.size(), format, args);
  if (n < 0) return u"Format error";
  // vsnprintf returns the full length even when it truncated, so only what fits in buf, without
  // its terminator, is copied.
  std::string text(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size() - 1));
  return Cut(kx::Utf8ToUtf16(text), kReportCapacity);
}

// The text server published by the controller.
kx::ComPtr<IKXTextServer> FetchTextServer() {
  kx::ComPtr<IKXRunningObjects> rot;
  kx::ComPtr<IKXTextServer> server;
  // Empty when the controller, the running object or its text-server interface cannot be had.
  if (FAILED(CreateController(IID_IKXRunningObjects, rot.PutVoid()))) return server;
  kx::ComPtr<IUnknown> object;
  if (rot->GetRunningObject(CLSID_KXTextServer, object.Put()) == S_OK && object) {
    object.As(IID_IKXTextServer, &server);
  }
  return server;
}

struct Snapshot {
  std::u16string component;
  kx::ComPtr<IKXMessageSink> sink;
  kx::ComPtr<IKXTextServer> textServer;
  uint32_t language;
};

// The shared pointers are copied with a reference of their own, so no lock is
// held while another component is called.
Snapshot Take() {
  ReportingState& s = State();
  // Copies are taken under the lock and the lock is released on return, before any sink or text
  // server is called.
  std::lock_guard<std::mutex> lock(s.mu);
  return {s.component, s.sink, s.textServer, s.language};
}

// Fills inserts into a string resource used as a printf-style format: %s,
// %d, %u (with l/h ignored) and %% take the inserts in order.
std::u16string FormatStringResource(std::u16string_view format,
                                    std::span<const MessageInsert> inserts) {
  // Example: "%ld of %s%%" with inserts 3 and "x" gives "3 of x%". Any character after "%" other
  // than "%" takes the next insert, strings as they are and numbers in decimal; a lone trailing
  // "%" is kept as it is.
  std::u16string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && (format[j] == u'l' || format[j] == u'h')) ++j;
    // A "%" followed only by l or h ends the output there, without that tail.
    if (j >= format.size()) break;
    char16_t conv = format[j];
    if (conv == u'%') {
      out += u'%';
    } else if (next < inserts.size()) {
      const MessageInsert& ins = inserts[next++];
      if (const auto* str = std::get_if<std::u16string>(&ins)) {
        out += *str;
      } else if (const auto* num = std::get_if<int64_t>(&ins)) {
        out += kx::Utf8ToUtf16(std::to_string(*num));
      } else {
        out += kx::Utf8ToUtf16(std::to_string(std::get<uint64_t>(ins)));
      }
    } else {
      // With no insert left, the conversion is copied as written, l and h included, e.g. "%d".
      out.append(format.substr(i, j - i + 1));
    }
    // j is on the conversion character; the loop's ++i moves past it.
    i = j;
  }
  return out;
}

// The code form of id: "$<text number>" and the rest of the code-form entry,
// or an empty text when it cannot be had.
std::u16string CodeForm(uint32_t id, std::span<const MessageInsert> inserts) {
  // While a lookup waits on any thread, other reports take the plain form, so a report raised
  // during the lookup does not start another.
  if (g_lookupInProgress.load()) return {};
  ReportingState& s = State();
  int32_t group;
  kx::ComPtr<IKXTextServer> server;
  bool moduleBound;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    group = s.textGroup;
    server = s.textServer;
    moduleBound = s.moduleBound;
    // The code form needs InitReporting done, a nonzero group, and a text server already held or a
    // sink present.
    if (group == 0 || !moduleBound) return {};
    if (!server && !s.sink) return {};
  }
  // Fetched outside the lock; if another thread stored a server meanwhile, that one is kept and
  // this call goes on with the one it fetched.
  if (!server) {
    server = FetchTextServer();
    if (!server) return {};
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.textServer) s.textServer = server;
  }
  std::u16string entry;
  // The code-form entry reads "key#rest"; "@key" is looked up in the text group, giving
  // "$<number>rest", e.g. "$17|$5" for number 17 and rest "|$5".
  std::u16string_view tmpl = FindMessageTemplate(id, kLangCodeForm);
  if (tmpl.empty() || !kx::FormatMessageTemplate(tmpl, inserts, &entry)) return {};
  entry = Cut(std::move(entry), kSystemTextCapacity);
  StripLineEnd(&entry);
  size_t hash = entry.find(u'#');
  // No "#", or an empty key before it, gives no code form.
  if (hash == std::u16string::npos || hash == 0) return {};
  kx::BStr key(u"@" + entry.substr(0, hash));
  LONG number = 0;
  g_lookupInProgress.store(true);
  server->LookupTextKey(key.get(), group, &number);
  g_lookupInProgress.store(false);
  // A number still 0 after the lookup means the plain form is used.
  if (number == 0) return {};
  return u"$" + kx::Utf8ToUtf16(std::to_string(number)) + entry.substr(hash + 1);
}

// Without a sink, messages go to the runtime log with -1, traces with 0 and coded reports with
// their id.
void SendMessage(const Snapshot& snap, const std::u16string& text, int32_t level) {
  if (snap.sink) {
    kx::BStr component(snap.component), body(text);
    snap.sink->PutMessage(component.get(), body.get(), level);
  } else {
    WriteRuntimeLog(text, -1);
  }
}

void SendTrace(const Snapshot& snap, const std::u16string& text) {
  if (snap.sink) {
    kx::BStr component(snap.component), body(text);
    snap.sink->PutTrace(component.get(), body.get());
  } else {
    WriteRuntimeLog(text, 0);
  }
}

void SendCoded(const Snapshot& snap, const std::u16string& text, uint32_t id, int32_t level) {
  if (snap.sink) {
    kx::BStr component(snap.component), body(text);
    snap.sink->PutCodedMessage(component.get(), body.get(), static_cast<LONG>(id | kReportBit),
                               0, level);
  } else {
    WriteRuntimeLog(text, static_cast<int32_t>(id));
  }
}

// hr goes through uint32_t before unsigned long, so a negative HRESULT prints as its eight hex
// digits and not sign-extended; the result is " - Error: 0x<hex> (<system text>)".
std::u16string HResultSuffix(HRESULT hr) {
  char hex[32];
  std::snprintf(hex, sizeof hex, " - Error: 0x%lx (",
                static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  std::u16string system = ResolveTextReference(SystemTextOfHResult(hr), kSystemTextCapacity);
  return kx::Utf8ToUtf16(hex) + system + u")";
}

}  // namespace

// The controller's sink is sought only when none is held; without one the runtime log directory is
// prepared instead. With a sink, the registry's LCID can switch the language to German, and the
// text server is fetched when textGroup is nonzero and none is held. The component name (at most
// 100 units), moduleBound and textGroup are set on every call.
void InitReporting(std::u16string_view componentName, int32_t textGroup) {
  ReportingState& s = State();
  bool haveSink;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    haveSink = static_cast<bool>(s.sink);
  }
  if (!haveSink) {
    kx::ComPtr<IKXMessageSink> sink;
    CreateController(IID_IKXMessageSink, sink.PutVoid());
    if (!sink) {
      PrepareRuntimeLogDirectory();
    } else {
      kx::reg::Value lcid;
      uint32_t value = 0;
      const bool german =
          kx::reg::Registry()
              .GetValue(kx::reg::Hive::kLocalMachine, "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0",
                        "LCID", &lcid)
              .ok() &&
          lcid.GetDword(&value) && value == kLangGerman;
      kx::ComPtr<IKXTextServer> server;
      bool needServer;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        needServer = textGroup != 0 && !s.textServer;
      }
      if (needServer) server = FetchTextServer();
      std::lock_guard<std::mutex> lock(s.mu);
      s.sink = sink;
      if (german) s.language = kLangGerman;
      if (server && !s.textServer) s.textServer = server;
    }
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.component = std::u16string(componentName.substr(0, 100));
  s.moduleBound = true;
  s.textGroup = textGroup;
}

// Language and text group stay as they are; ResetReportingForTesting restores those as well.
void ExitReporting() {
  kx::ComPtr<IKXMessageSink> sink;
  kx::ComPtr<IKXTextServer> server;
  ReportingState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    sink = std::move(s.sink);
    server = std::move(s.textServer);
    s.sink = nullptr;
    s.textServer = nullptr;
    s.moduleBound = false;
    s.component.clear();
  }
  // The references are dropped here, outside the lock.
}

uint32_t ReportingLanguage() {
  ReportingState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.language;
}

void ResetReportingForTesting() {
  ExitReporting();
  ReportingState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.textGroup = -100;
  s.language = kLangEnglish;
}

// Ids above 9999 try the code form first; ids up to 9999 are string resources, filled printf-style
// only when inserts are given. Larger ids without a code form use the message table in the
// reporting language, or "Format error" when the module is not bound or the template is missing or
// does not format.
std::u16string FormatMessageText(uint32_t id, std::span<const MessageInsert> inserts,
                                 size_t capacity) {
  if (id > 9999) {
    std::u16string code = CodeForm(id, inserts);
    if (!code.empty()) return Cut(std::move(code), capacity);
  }
  if (id <= 9999) {
    std::u16string_view resource = LoadStringResource(id);
    if (inserts.empty()) return Cut(std::u16string(resource), capacity);
    // The resource is limited to kReportCapacity units before the inserts are filled in.
    return Cut(FormatStringResource(resource.substr(0, kReportCapacity), inserts), capacity);
  }
  bool moduleBound;
  uint32_t language;
  {
    ReportingState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    moduleBound = s.moduleBound;
    language = s.language;
  }
  std::u16string text;
  std::u16string_view tmpl = moduleBound ? FindMessageTemplate(id, language) : u"";
  if (tmpl.empty() || !kx::FormatMessageTemplate(tmpl, inserts, &text)) text = u"Format error";
  StripLineEnd(&text);
  return Cut(std::move(text), capacity);
}

void ReportMessage(int32_t level, uint32_t id, std::initializer_list<MessageInsert> inserts) {
  std::u16string text = FormatMessageText(id, inserts);
  // Goes through SendCoded, so the sink receives the id with kReportBit set.
  SendCoded(Take(), text, id, level);
}

void ReportMessageText(int32_t level, uint32_t id, std::u16string_view text) {
  SendCoded(Take(), Cut(std::u16string(text), kReportCapacity), id, level);
}

void ReportInfo(uint32_t id, std::initializer_list<MessageInsert> inserts) {
  std::u16string text = FormatMessageText(id, inserts);
  // Sent as a trace, not as a coded message.
  SendTrace(Take(), text);
}

void ReportText(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string text = VFormat(format, args);
  va_end(args);
  SendMessage(Take(), text, level);
}

void ReportTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string text = VFormat(format, args);
  va_end(args);
  SendTrace(Take(), text);
}

void ReportHResult(const char* what, HRESULT hr) {
  // The same text as ReportHResultDetail; only the level differs, 5 here and 1 there.
  SendMessage(Take(), Cut(kx::Utf8ToUtf16(what) + HResultSuffix(hr), kReportCapacity), 5);
}

void ReportHResultDetail(const char* what, HRESULT hr) {
  SendMessage(Take(), Cut(kx::Utf8ToUtf16(what) + HResultSuffix(hr), kReportCapacity), 1);
}

void ReportMessageHResult(uint32_t id, HRESULT hr, std::initializer_list<MessageInsert> inserts) {
  std::u16string suffix = HResultSuffix(hr);
  std::u16string text = FormatMessageText(id, inserts);
  Snapshot snap = Take();
  // A code-form text is resolved here in the reporting language, so the HRESULT suffix follows
  // readable text; if resolving fails, the "$" form is sent with the suffix appended.
  if (!text.empty() && text[0] == u'$' && snap.textServer) {
    kx::BStr in(text), out;
    if (snap.textServer->ResolveText(static_cast<LONG>(snap.language), in.get(), 0, out.Put()) ==
        S_OK) {
      text = std::u16string(out.view());
    }
  }
  SendCoded(snap, Cut(text + suffix, kReportCapacity), id, 5);
}

void WithdrawMessage(uint32_t id) {
  Snapshot snap = Take();
  if (!snap.sink) return;
  // Withdrawal sends "---" with level 0 and the id's kReportBit cleared; without a sink nothing is
  // sent, not even to the runtime log.
  kx::BStr component(snap.component), body(u"---");
  snap.sink->PutCodedMessage(component.get(), body.get(), static_cast<LONG>(id & ~kReportBit), 0,
                             0);
}

std::u16string ResolveTextReference(std::u16string_view text, size_t capacity) {
  Snapshot snap = Take();
  // Only texts starting with "@" or "$" are resolved, and only when a text server is held; any
  // other text, or a failed resolve, comes back unchanged but cut to capacity.
  if (snap.textServer && !text.empty() && (text[0] == u'@' || text[0] == u'$')) {
    kx::BStr in(text), out;
    if (snap.textServer->ResolveText(static_cast<LONG>(snap.language), in.get(), 0, out.Put()) ==
        S_OK) {
      return Cut(std::u16string(out.view()), capacity);
    }
  }
  return Cut(std::u16string(text), capacity);
}

}  // namespace kxls
