// IKXHistoricalLogs and IKXHistoricalLogs2: the logbooks, their ranges and
// paths. The queries (GetLogData, GetLogData2) are in log_query_methods.cc.
#include <new>
#include <string>
#include <vector>

#include "frame/server_object.h"
#include "history/logbook_index.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "product/project_registry.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"

namespace kxls {
namespace {

// Message identifiers passed to ReportMessage; the report carries these numbers as they are.
constexpr uint32_t MSG_NEW_FILE_NOT_NEVER = 0xE0730078;
constexpr uint32_t MSG_NEW_FILE_EMPTY = 0xE0730079;
constexpr uint32_t MSG_OUT_OF_MEMORY = 0xE0730065;
// Resolved to a CLSID on each call of StoreLogPath, never cached.
constexpr const char16_t* kConfigAccessProgId = u"Kestrix7.CfgAccess.1";

// A logbook name as the client passed it, by the BSTR's length: a NUL
// inside makes it no name rather than a shorter one.
std::u16string_view NameOf(BSTR s) { return {s ? s : u"", SysStringLen(s)}; }

// Stores LogPath in the active project's configuration. Without the
// configuration component or the project, the path is used but not kept.
void StoreLogPath(const std::u16string& path) {
  kx::ComPtr<IKXConfigAccess> access;
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(kConfigAccessProgId, &clsid)) ||
      FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IKXConfigAccess,
                              access.PutVoid())) ||
      !access) {
    return;
  }
  std::u16string project;
  // The project name read here selects the configuration that is opened for writing.
  kxcfg::ReadSystemValue(u"", u"Actual Project", u"", &project);
  kx::BStr name(project + u"||w");
  LONG handle = 0;
  // A handle left at 0 means the configuration did not open, and then nothing is written or
  // closed.
  access->OpenConfiguration(name.get(), &handle);
  if (handle == 0) return;
  kx::BStr section(u"log_server"), key(u"LogPath");
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  // The VARIANT owns this copy of the path, and VariantClear below frees it after the write.
  value.bstrVal = SysAllocStringLen(path.data(), static_cast<uint32_t>(path.size()));
  access->WriteValue(handle, section.get(), key.get(), value);
  VariantClear(&value);
  access->CloseConfiguration(handle);
}

}  // namespace

HRESULT CKXEInterface::EnumLogFiles(BSTR** ppbstrFilename, LONG* plFiles) {
  if (!ppbstrFilename || !plFiles) return E_POINTER;
  *plFiles = 0;
  const std::vector<std::u16string> names = index().EnumIndexedLogFiles(0, 0);
  // At least one slot is allocated, so an empty index still yields a non-null block with *plFiles
  // set to 0. The caller owns the block and each string in it.
  auto* out = static_cast<BSTR*>(CoTaskMemAlloc(std::max<size_t>(names.size(), 1) * sizeof(BSTR)));
  if (!out) {
    ReportMessage(5, MSG_OUT_OF_MEMORY);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    out[i] = SysAllocStringLen(names[i].data(), static_cast<uint32_t>(names[i].size()));
  }
  *ppbstrFilename = out;
  *plFiles = static_cast<LONG>(names.size());
  return S_OK;
}

HRESULT CKXEInterface::NewLogFile(BSTR bstrFilename) {
  NamedLockGuard lock(LogbookLock(), "NewLogFile");
  // A client may name the next logbook only when logbooks are never paged automatically. Otherwise
  // the call reports the message and answers S_FALSE, not an error.
  if (settings.PageEvent != static_cast<int32_t>(PageMode::kNever)) {
    ReportMessage(5, MSG_NEW_FILE_NOT_NEVER);
    return S_FALSE;
  }
  const std::u16string_view name = NameOf(bstrFilename);
  if (name.empty()) {
    ReportMessage(5, MSG_NEW_FILE_EMPTY);
    return S_FALSE;
  }
  if (!index().CheckClientLogbookName(name, "NewLogFile")) return S_FALSE;
  // Under the lock the call only stores the name and marks a new logbook as pending; no file is
  // created here.
  settings.PeriodKey = std::u16string(name);
  settings.NewLogbookPending = true;
  return S_OK;
}

HRESULT CKXEInterface::GetLogFilePath(BSTR* pbstrPath) {
  if (!pbstrPath) return E_POINTER;
  NamedLockGuard lock(LogbookLock(), "GetLogFilePath");
  *pbstrPath = kx::BStr(settings.LogPath).Detach();
  return S_OK;
}

HRESULT CKXEInterface::SetLogFilePath(BSTR bstrPath) {
  std::u16string path(kx::AsView(bstrPath));
  // At most kWidthPath - 1 characters are kept, and trailing slashes are stripped after the cut.
  if (path.size() > kWidthPath - 1) path.resize(kWidthPath - 1);
  path = WithoutTrailingSlashes(path);
  // The directory is created before the lock is taken. An empty path skips both creation and
  // storing, but it is still set in the index.
  if (!path.empty() && !kx::Env::Default()->CreateDirectories(kx::Utf16ToUtf8(path)).ok()) {
    return S_FALSE;
  }
  NamedLockGuard lock(LogbookLock(), "SetLogFilePath");
  index().SetLogPath(path);
  if (!path.empty()) StoreLogPath(path);
  ReportInfo(MSG_INDEX_READY);
  return S_OK;
}

HRESULT CKXEInterface::GetCurrentLogFile(BSTR* pbstrFilename) {
  if (!pbstrFilename) return E_POINTER;
  NamedLockGuard lock(LogbookLock(), "GetCurrentLogFile");
  *pbstrFilename = kx::BStr(logbook().CurrentName()).Detach();
  return S_OK;
}

HRESULT CKXEInterface::LogFileInfo(BSTR bstrFilename, DATE* pdFromStamp, DATE* pdToStamp) {
  if (!pdFromStamp || !pdToStamp) return E_POINTER;
  *pdFromStamp = *pdToStamp = 0;
  const std::u16string_view name = NameOf(bstrFilename);
  // An empty name skips the name check and is passed to LogbookRange as it is.
  if (!name.empty() && !index().CheckClientLogbookName(name, "LogFileInfo")) return S_FALSE;
  NamedLockGuard lock(LogbookLock(), "LogFileInfo");
  // Clients were always told S_FALSE for a range from the index.
  return index().LogbookRange(name, pdFromStamp, pdToStamp) == LogbookIndex::RangeSource::kStore
             ? S_OK
             : S_FALSE;
}

}  // namespace kxls
