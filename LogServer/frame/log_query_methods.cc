// GetLogData and GetLogData2: the filter is built on the caller's thread;
// the entries are read there (synchronous GetLogData) or on a thread of the
// query's own, which hands them to the caller's connection through
// OnRequestedLogData.
#include <atomic>
#include <memory>
#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "frame/event_delivery.h"
#include "frame/module_threads.h"
#include "frame/server_object.h"
#include "history/filter_builder.h"
#include "history/log_query.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "runtime/named_lock.h"

namespace kxls {
namespace {

// The statement of a query with the server's settings and catalogue, its
// names as clients see them (CatID2Name, Event2Name).
LogFilter BuildLogFilter(CKXEInterface& server, const LogFilterArgs& args) {
  StoreLayout layout;
  bool useServer, utc;
  {
    NamedLockGuard lock(LogbookLock(), "BuildLogFilter");
    layout = server.settings.StorageWithNames ? StoreLayout::kNames : StoreLayout::kIdentifiers;
    useServer = server.settings.UseSqlServer;
    utc = server.settings.UTC;
  }
  CatalogueNames names;
  names.category = [&server](int32_t cat) -> std::optional<std::u16string> {
    BSTR name = nullptr;
    LONG id = 0;
    const HRESULT hr = server.CatID2Name(cat, &name, &id);
    kx::BStr owned = kx::BStr::Attach(name);
    if (hr != S_OK) return std::nullopt;
    return std::u16string(kx::AsView(owned.get()));
  };
  names.event = [&server](int32_t cat, int32_t event) -> std::optional<std::u16string> {
    BSTR name = nullptr;
    LONG id = 0;
    const HRESULT hr = server.Event2Name(cat, event, &name, &id);
    kx::BStr owned = kx::BStr::Attach(name);
    if (hr != S_OK) return std::nullopt;
    return std::u16string(kx::AsView(owned.get()));
  };
  return BuildLogFilter(args, layout, useServer, utc, names);
}

// Everything an asynchronous query needs, owned by its thread.
struct LogQueryRequest {
  kx::ComPtr<CKXEInterface> server;
  DWORD clientCookie = 0;
  LONG transactionId = 0;
  std::u16string name;
  LogFilter filter;
  DATE from = 0, to = 0;
};

// A one-element array of zeros standing in for a missing one.
template <typename T>
void Placeholder(T*& array) {
  if (array) return;
  array = static_cast<T*>(CoTaskMemAlloc(sizeof(T)));
  if (array) *array = T();
}

void GetLogDataThread(LogQueryRequest& req) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  LogEntryArrays a;
  size_t count = 0;
  const kx::Status read = req.server->queries().GetLogEntries(req.filter, req.name, req.from,
                                                              req.to, WantedArrays(), &a, &count);
  Placeholder(a.catIds);
  Placeholder(a.events);
  Placeholder(a.users);
  Placeholder(a.timeStamps);
  Placeholder(a.texts);
  Placeholder(a.params1);
  Placeholder(a.params2);
  Placeholder(a.historicalFilenames);
  Placeholder(a.logIds);
  Placeholder(a.hasNotes);
  // The machines travel as VT_BSTR VARIANTs holding the same strings.
  const size_t variants = count > 0 ? count : 1;
  auto* args = static_cast<VARIANT*>(CoTaskMemAlloc(variants * sizeof(VARIANT)));
  if (args) {
    for (size_t i = 0; i < variants; ++i) VariantInit(&args[i]);
    for (size_t i = 0; i < count && a.machines; ++i) {
      args[i].vt = VT_BSTR;
      args[i].bstrVal = a.machines[i];
    }
  }
  LogDataArrays data;
  // A read that failed says so (the server reported which logbook), so that
  // no client takes it for an empty result.
  data.count = read.ok() ? static_cast<LONG>(count) : kLogDataReadFailed;
  data.catIds = a.catIds;
  data.events = a.events;
  data.users = a.users;
  data.timeStamps = a.timeStamps;
  data.texts = a.texts;
  data.params1 = a.params1;
  data.params2 = a.params2;
  data.historicalFilenames = a.historicalFilenames;
  data.logIds = a.logIds;
  data.hasNotes = a.hasNotes;
  data.args = args;
  FireRequestedLogData(*req.server, req.clientCookie, req.transactionId, data);
  // The VARIANTs are not cleared: their strings are the machines freed here.
  CoTaskMemFree(args);
  FreeLogEntryArrays(a, count);
  CoUninitialize();
}

std::atomic<int> activeQueries{0};

// Starts the query's thread. A thread that cannot be started loses the
// query: the caller has S_OK and no event follows.
HRESULT StartQuery(std::unique_ptr<LogQueryRequest> req) {
  ++activeQueries;
  // A std::function needs a copyable closure; the request moves through a
  // shared pointer.
  std::shared_ptr<LogQueryRequest> shared(std::move(req));
  const bool started = StartModuleThread([shared]() mutable {
    GetLogDataThread(*shared);
    shared.reset();  // the last reference to the server may go here
    --activeQueries;
  });
  if (!started) --activeQueries;
  return S_OK;
}

std::unique_ptr<LogQueryRequest> NewRequest(CKXEInterface& server, DWORD cookie, LONG transaction,
                                            BSTR name, LogFilter filter, DATE from, DATE to) {
  auto req = std::unique_ptr<LogQueryRequest>(new (std::nothrow) LogQueryRequest);
  if (!req) return nullptr;
  req->server = kx::ComPtr<CKXEInterface>(&server);
  req->clientCookie = cookie;
  req->transactionId = transaction;
  req->name = std::u16string(kx::AsView(name));
  req->filter = std::move(filter);
  req->from = from;
  req->to = to;
  return req;
}

}  // namespace

int ActiveQueries() { return activeQueries.load(); }

void WaitForQueries(int millis) {
  for (int waited = 0; activeQueries.load() > 0 && waited < millis; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HRESULT CKXEInterface::GetLogData(ULONG dwClientCookie, LONG lRequiredCategories, LONG* plCatIDs,
                                  ULONG, BSTR bstrFilename, BSTR bstrUser, DATE dFromStamp,
                                  DATE dToStamp, LONG bAsync, LONG** pplCatIDs, LONG** pplEvents,
                                  BSTR** ppbstrUsers, DATE** ppdTimeStamps, BSTR** ppbstrTexts,
                                  BSTR** ppbstrParams1, LONG** pplParams2,
                                  BSTR** ppbstrHistoricalFilenames, LONG** pplLogIDs,
                                  VARIANT_BOOL** ppbHasNotes, VARIANT**, LONG* plLogCount) {
  if (!bAsync && !plLogCount) return E_POINTER;
  if (plLogCount) *plLogCount = 0;
  LogFilterArgs args;
  args.categoryCount = lRequiredCategories;
  args.categories = plCatIDs;
  args.user = kx::AsView(bstrUser);
  args.from = dFromStamp;
  args.to = dToStamp;
  LogFilter filter = BuildLogFilter(*this, args);
  if (bAsync) {
    auto req = NewRequest(*this, dwClientCookie, 0, bstrFilename, std::move(filter), dFromStamp,
                          dToStamp);
    return req ? StartQuery(std::move(req)) : S_FALSE;
  }
  WantedArrays wanted;
  wanted.catIds = pplCatIDs;
  wanted.events = pplEvents;
  wanted.users = ppbstrUsers;
  wanted.machines = false;
  wanted.timeStamps = ppdTimeStamps;
  wanted.texts = ppbstrTexts;
  wanted.params1 = ppbstrParams1;
  wanted.params2 = pplParams2;
  wanted.historicalFilenames = ppbstrHistoricalFilenames;
  wanted.logIds = pplLogIDs;
  wanted.hasNotes = ppbHasNotes;
  LogEntryArrays a;
  size_t count = 0;
  const kx::Status read = queries().GetLogEntries(filter, kx::AsView(bstrFilename), dFromStamp,
                                                  dToStamp, wanted, &a, &count);
  // An empty result sets every asked array to none, so that no caller frees
  // what it passed in.
  if (pplCatIDs) *pplCatIDs = a.catIds;
  if (pplEvents) *pplEvents = a.events;
  if (ppbstrUsers) *ppbstrUsers = a.users;
  if (ppdTimeStamps) *ppdTimeStamps = a.timeStamps;
  if (ppbstrTexts) *ppbstrTexts = a.texts;
  if (ppbstrParams1) *ppbstrParams1 = a.params1;
  if (pplParams2) *pplParams2 = a.params2;
  if (ppbstrHistoricalFilenames) *ppbstrHistoricalFilenames = a.historicalFilenames;
  if (pplLogIDs) *pplLogIDs = a.logIds;
  if (ppbHasNotes) *ppbHasNotes = a.hasNotes;
  *plLogCount = static_cast<LONG>(count);
  return read.ok() ? S_OK : S_FALSE;  // S_FALSE: a logbook could not be read (reported)
}

HRESULT CKXEInterface::GetLogData2(ULONG dwClientCookie, LONG lTransactionID,
                                   LONG lRequiredCategories, LONG* plCatIDs, LONG lRequiredEvents,
                                   LONG* plEvents, ULONG, BSTR bstrFilename, BSTR bstrUser,
                                   BSTR bstrMachine, DATE dFromStamp, DATE dToStamp) {
  LogFilterArgs args;
  args.categoryCount = lRequiredCategories;
  args.categories = plCatIDs;
  args.eventCount = lRequiredEvents;
  args.events = plEvents;
  args.user = kx::AsView(bstrUser);
  args.machine = kx::AsView(bstrMachine);
  args.from = dFromStamp;
  args.to = dToStamp;
  auto req = NewRequest(*this, dwClientCookie, lTransactionID, bstrFilename,
                        BuildLogFilter(*this, args), dFromStamp, dToStamp);
  return req ? StartQuery(std::move(req)) : S_FALSE;
}

}  // namespace kxls
