/*
 * Connects the tool to the log server and the runtime. It creates the server and the runtime's
 * controller in process by their ProgIDs, fetches the kernel and text server that the controller
 * publishes, and runs the server through initialise and start, then stop and exit, for the life of
 * a RunningLogServer. Category and event lookups resolve names against the server's catalogue and
 * free every array each listing hands back. KernelClient registers this process with the kernel so
 * that calls taking its cookie carry a user. The runtime's message reports can be diverted to a
 * temporary file, which SealingReport and UnreadableLogbookText later scan for the server's own
 * explanation.
 */
#include "log_server_client.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "batch_input.h"
#include "commands.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "kx/bstr.h"

namespace kxlog {

namespace {
// Empty until KeepServerReports creates the file; the two report readers treat empty as "nothing
// was kept".
std::string reportFile;  // this run's own, removed at exit
}  // namespace

void KeepServerReports() {
  char path[] = "/tmp/kxlog-reports-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so path names the new file afterwards; only the name is
  // needed, which is why the descriptor is closed at once.
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    ::setenv("KX_MESSAGE_LOG", "/dev/null", 1);
    return;
  }
  ::close(fd);
  reportFile = path;
  ::setenv("KX_MESSAGE_LOG", path, 1);
  // A lambda without captures converts to the plain function pointer that atexit takes.
  std::atexit([] { ::unlink(reportFile.c_str()); });
}

std::string SealingReport() {
  if (reportFile.empty()) return {};
  std::ifstream in(reportFile);
  std::string line, found;
  // The leading space is part of the marker, and substr(at + 1) drops only that space: "x sealing:
  // chain broken" yields "sealing: chain broken".
  constexpr std::string_view kWhy = " sealing: ";
  while (std::getline(in, line)) {
    const size_t at = line.find(kWhy);
    // Every matching line overwrites found, so the last sealing report in the file wins.
    if (at != std::string::npos) found = line.substr(at + 1);
  }
  return found;
}

std::string UnreadableLogbookText() {
  constexpr const char* kUnknown =
      "a logbook could not be read (damaged, or its store unreachable); the runtime log says which";
  if (reportFile.empty()) return kUnknown;
  // The server reports the logbook ("logbook "NAME" cannot be read; ..."),
  // then the store's own words in its detail lines ("... Quelle:SQLite
  // Fehler:WHY", "SQL Fehler - Fehler:CODE ...").
  std::ifstream in(reportFile);
  std::string line, name, why, code;
  constexpr std::string_view kLogbook = "logbook \"", kCannot = "\" cannot be read";
  constexpr std::string_view kSource = "Quelle:", kError = "Fehler:", kSql = "SQL Fehler - Fehler:";
  // Scans the whole file, collecting the first logbook's name, then the first store reason and the
  // first SQL code that follow it.
  while (std::getline(in, line)) {
    // Both markers must sit on one line with the closing one after the opening one; "logbook
    // \"main\" cannot be read; ..." gives the name main.
    const size_t at = line.find(kLogbook), end = line.find(kCannot);
    if (at != std::string::npos && end != std::string::npos && end > at) {
      // A second unreadable logbook ends the scan, so its detail lines never mix with the first
      // one's.
      if (!name.empty()) break;  // the first unreadable logbook's lines only
      name = line.substr(at + kLogbook.size(), end - at - kLogbook.size());
    } else if (!name.empty() && why.empty() && line.find(kSource) != std::string::npos) {
      // rfind takes the last "Fehler:" on the line: "... Quelle:SQLite Fehler:disk I/O error"
      // yields "disk I/O error".
      if (const size_t e = line.rfind(kError); e != std::string::npos) why = line.substr(e + kError.size());
    } else if (!name.empty() && code.empty() && line.find(kSql) != std::string::npos) {
      // The code runs from just after the marker up to the first space: "SQL Fehler - Fehler:14 x"
      // gives "14".
      code = line.substr(line.find(kSql) + kSql.size());
      code = code.substr(0, code.find(' '));
    }
  }
  if (name.empty()) return kUnknown;
  // A read-only directory (an archived copy, a read-only mount) is read as
  // it is, unless a write-ahead log beside a logbook still holds entries
  // the file does not: SQLite reads that log only where it may create the
  // log's index beside it, and the store says so.
  if (why.find("write-ahead log") != std::string::npos) {
    return "cannot open logbook " + name + " read-only: " + why +
           " (copy the project to a writable place to read it)";
  }
  return "logbook " + name + " could not be read" + (why.empty() ? "" : ": " + why) +
         " (damaged, or its store unreachable)";
}

// The cast to unsigned lets a negative HRESULT print as eight hex digits, e.g. -2147467259 prints
// as 0x80004005; 16 bytes hold the 10 characters plus the terminator.
std::string HexResult(int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

kx::ComPtr<IKXService> CreateLogServer(std::string* error) {
  kx::ComPtr<IKXService> service;
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kLogServerProgId, &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKXService,
                          service.PutVoid());
  }
  // Covers both a failed ProgID lookup and a failed creation; the returned pointer is null in
  // either case.
  if (FAILED(hr)) {
    *error = "cannot create the log server (" + HexResult(hr) + "); run 'kxlog register' first";
  }
  return service;
}

kx::ComPtr<IKXRunningObjects> CreateController(std::string* error) {
  CLSID clsid;
  kx::ComPtr<IKXRunningObjects> rot;
  HRESULT hr = CLSIDFromProgID(kControllerProgId, &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKXRunningObjects,
                          rot.PutVoid());
  }
  if (FAILED(hr)) {
    *error = "cannot create the runtime's controller (" + HexResult(hr) + "); run 'kxlog register'";
  }
  return rot;
}

kx::ComPtr<IKXKernel> OpenKernel(std::string* error) {
  kx::ComPtr<IKXKernel> kernel;
  kx::ComPtr<IKXRunningObjects> rot = CreateController(error);
  if (!rot) return kernel;
  kx::ComPtr<IUnknown> object;
  // Only exactly S_OK counts as found, so S_FALSE, a null object or a missing interface all end up
  // in the same error.
  if (rot->GetRunningObject(CLSID_KXKernel, object.Put()) != S_OK || !object ||
      FAILED(object.As(IID_IKXKernel, &kernel))) {
    *error = "the runtime has no kernel";
  }
  return kernel;
}

kx::ComPtr<IKXTextServer2> OpenTextServer(std::string* error) {
  kx::ComPtr<IKXTextServer2> texts;
  kx::ComPtr<IKXRunningObjects> rot = CreateController(error);
  if (!rot) return texts;
  kx::ComPtr<IUnknown> object;
  if (rot->GetRunningObject(CLSID_KXTextServer, object.Put()) != S_OK || !object ||
      FAILED(object.As(IID_IKXTextServer2, &texts))) {
    *error = "the runtime has no text server";
  }
  return texts;
}

namespace {

// The identifier of the name in a catalogue listing.
template <typename Enum>
std::optional<LONG> FindByName(const std::string& name, HRESULT* failed, Enum&& list) {
  LONG* ids = nullptr;
  BSTR* names = nullptr;
  LONG n = 0;
  // On failure the arrays are not touched; *failed is set only here, so a plain unknown name
  // leaves it unchanged.
  if (const HRESULT hr = list(&ids, &names, &n); FAILED(hr)) {
    if (failed) *failed = hr;
    return std::nullopt;
  }
  std::optional<LONG> found;
  for (LONG i = 0; i < n; ++i) {
    // The first match wins, but the loop keeps going so that every BSTR is freed.
    if (!found && kx::Utf16ToUtf8(kx::AsView(names[i])) == name) found = ids[i];
    SysFreeString(names[i]);
  }
  CoTaskMemFree(ids);
  CoTaskMemFree(names);
  return found;
}

}  // namespace

std::optional<LONG> CategoryOf(IKXLogConfig* config, const std::string& text, HRESULT* failed) {
  // Text that reads as an identifier is returned as is, without checking that the catalogue knows
  // it.
  if (auto id = AsIdentifier(text)) return *id;
  return FindByName(text, failed, [&](LONG** ids, BSTR** names, LONG* n) {
    return config->EnumCategories(ids, names, nullptr, n);
  });
}

std::optional<LONG> EventOf(IKXLogConfig* config, LONG category, const std::string& text,
                            HRESULT* failed) {
  if (auto id = AsIdentifier(text)) return *id;
  return FindByName(text, failed, [&](LONG** ids, BSTR** names, LONG* n) {
    return config->EnumEvents(category, ids, names, nullptr, n);
  });
}

std::unique_ptr<RunningLogServer> RunningLogServer::Start(std::string* error) {
  // Paired with CoUninitialize in the destructor; the object is created right after it, so every
  // early return below still uninitialises COM.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_ptr<RunningLogServer> server(new RunningLogServer);
  server->service_ = CreateLogServer(error);
  if (!server->service_) return nullptr;
  tagSERVER_STATE state = SERVER_DOWN;
  HRESULT hr = server->service_->SInitServer(0, &state);
  // Set before checking hr because the destructor must call SExitServer even after a failed
  // SInitServer.
  server->initialised_ = true;  // SExitServer is due whatever the answer
  if (hr != S_OK) {
    *error = "the log server did not initialise (" + HexResult(hr) +
             "); is there a project? run 'kxlog init'";
    return nullptr;
  }
  hr = server->service_->SStartServer(0, &state);
  if (hr != S_OK) {
    *error = "the log server did not start (" + HexResult(hr) + ")";
    return nullptr;
  }
  server->started_ = true;
  return server;
}

RunningLogServer::~RunningLogServer() {
  if (service_) {
    // Teardown reverses start-up: stop only when started, then exit.
    if (started_) service_->SStopServer();
    if (initialised_) service_->SExitServer();
    // The interface is released while COM is still initialised, before the CoUninitialize below.
    service_.Reset();
  }
  CoUninitialize();
}

namespace {

// The account that runs the tool, for its client registration.
std::string AccountName() {
  // The effective user's password entry comes first, then the first non-empty of USER and LOGNAME;
  // with none of these the name is empty.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  for (const char* var : {"USER", "LOGNAME"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "";
}

std::string HostName() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when it
  // is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

KernelClient::KernelClient(Use use, const std::string& user) {
  std::string error;
  kx::ComPtr<IKXKernel> kernel = OpenKernel(&error);
  // Returning here leaves id_ and cookie_ at 0, so the destructor unregisters nothing.
  if (!kernel || FAILED(kernel.As(IID_IKXClientInfo, &info_))) return;
  // Only the low 24 bits of the process ID are kept; for pid 70000 (0x11170), low is 0x011170.
  const ULONG low = static_cast<ULONG>(::getpid()) & 0xFFFFFFu;
  // For the example pid, entries register 0x4B011170 and notes register 0x08011170 (bit 27 set).
  const ULONG id = use == kForEntries ? 0x4B000000u | low : 0x08000000u | low;
  kx::BStr name(user.empty() ? AccountName() : user), machine(HostName());
  if (info_->RegisterClient(id, name.get(), machine.get()) != S_OK) return;
  id_ = id;
  // Entries pass the full ID, whose top bits are set; notes pass only the low 24 bits, e.g.
  // 0x011170.
  cookie_ = use == kForEntries ? id : low;
}

KernelClient::~KernelClient() {
  if (id_ != 0) info_->UnregisterClient(id_);
}

}  // namespace kxlog
