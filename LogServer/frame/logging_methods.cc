// IKXLogging: writing entries one at a time or in batches, and switching
// categories and events on and off.
#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "frame/event_delivery.h"
#include "frame/server_object.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "logbook/database_session.h"
#include "logbook/entry_user.h"
#include "logbook/entry_writer.h"
#include "sealing/seal_service.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "runtime/store_error_report.h"
#include "kx/steady_now.h"

namespace kxls {
namespace {

constexpr uint32_t MSG_CANNOT_CREATE_DB = 0xE073007F;

// OpenLogbook up to three times, stopping at the first result that is not
// a failure; a server store also stops once the connection time-out has
// passed since the first try.
HRESULT OpenWithRetries(CKXEInterface& server) {
  const auto start = kx::SteadyNow();
  const int32_t timeout = ConnectionTimeoutSeconds.load();
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 3; ++attempt) {
    kx::Status failure;
    const CurrentLogbook::Opening opening = server.logbook().OpenLogbook(&failure);
    // Clients have always been told S_FALSE for a logbook not opened for a
    // reason already reported.
    hr = opening == CurrentLogbook::Opening::kOpened      ? S_OK
         : opening == CurrentLogbook::Opening::kNotOpened ? S_FALSE
                                                          : failure.ToHResult();
    if (hr >= 0) break;
    if (server.settings.UseSqlServer && timeout >= 1 &&
        kx::SteadyNow() - start >= std::chrono::seconds(timeout)) {
      break;
    }
  }
  return hr;
}

// After the opening: the marker, and the once-only report of a logbook that
// cannot be opened or its withdrawal. False when the entry cannot be stored.
bool AfterOpening(CKXEInterface& server, HRESULT hr) {
  LogbookSettings& s = server.settings;
  // The marker names the logbook that entries go to; one that could not be
  // opened (a database server down) is not named, or the next process
  // would go on in it instead of the one begun by name.
  if (hr == S_OK) server.logbook().WriteLastFileMarker();
  if (FAILED(hr)) {
    if (server.logbook().error() != LogbookError::kOpenFailed) {
      server.logbook().SetError(LogbookError::kOpenFailed);
      const std::u16string database = ServerDatabaseName(s);
      const std::u16string where =
          s.UseSqlServer ? s.LogPath + u"/" + database + u".mdf <" + s.DataServer + u">"
                         : s.CurrentPath;
      ReportMessageHResult(MSG_CANNOT_CREATE_DB, hr, {where});
    }
    return false;
  }
  if (server.logbook().error() == LogbookError::kOpenFailed) {
    server.logbook().SetError(LogbookError::kNone);
    WithdrawMessage(MSG_CANNOT_CREATE_DB);
  }
  return true;
}

// The category and event records of an entry that is to be stored, or null
// when the entry is dropped (unknown, disabled, or a category without
// events).
struct Target {
  CategoryRecord* category = nullptr;
  EventRecord* event = nullptr;
};

Target FindTarget(CKXEInterface& server, LONG catId, LONG event) {
  Target t;
  CategoryRecord* c = server.catalogue().FindCategoryById(catId);
  if (!c || c->Disabled || !c->Events) return t;
  EventRecord* e = server.catalogue().FindEventById(catId, event);
  if (!e || e->Disabled) return t;
  t.category = c;
  t.event = e;
  return t;
}

// Name-based stores refer to their own catalogue rows; a record that has
// none yet in this store gets it before its entry.
void EnsureDbIds(CKXEInterface& server, const Target& t) {
  if (t.category->DbId == 0 || t.event->DbId == 0) {
    server.catalogue().SyncByNames(/*quiet=*/true, t.category, t.event);
  }
}

kx::Status Store(CKXEInterface& server, const Target& t, const EntryValues& base, bool countLater) {
  EntryValues v = base;
  if (server.settings.StorageWithNames) {
    v.category = t.category->DbId;
    v.event = t.event->DbId;
    return server.logbook().Save2Logbook2(v, countLater);
  }
  v.category = t.category->Id;
  v.event = t.event->Id;
  return server.logbook().Save2Logbook1(v, countLater);
}

// A typed one-dimensional view of an element of the batch argument.
class ArrayView {
 public:
  ArrayView() = default;
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  ~ArrayView() {
    if (array_) SafeArrayUnaccessData(array_);
  }

  // True when v (or the VARIANT it refers to) is an array of elem.
  bool Open(const VARIANT* v, VARTYPE elem, size_t elemSize) {
    if (v && v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
    if (!v || v->vt != (VT_ARRAY | elem) || !v->parray) return false;
    SAFEARRAY* a = v->parray;
    VARTYPE vt = VT_EMPTY;
    const uint32_t dims = SafeArrayGetDim(a);
    if (dims == 0 || FAILED(SafeArrayGetVartype(a, &vt)) || vt != elem ||
        SafeArrayGetElemsize(a) != elemSize) {
      return false;
    }
    // The count of the first dimension, but never more than the array holds.
    int64_t total = 1;
    for (uint32_t d = 0; d < dims; ++d) total *= a->rgsabound[d].cElements;
    const int64_t first = a->rgsabound[dims - 1].cElements;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) return false;
    array_ = a;
    data_ = data;
    count_ = static_cast<LONG>(std::min<int64_t>({first, total, 0x7FFFFFFF}));
    if (count_ > 0 && !data_) count_ = 0;
    return true;
  }
  template <typename T>
  const T* As() const { return static_cast<const T*>(data_); }
  LONG count() const { return count_; }

 private:
  SAFEARRAY* array_ = nullptr;
  void* data_ = nullptr;
  LONG count_ = 0;
};

}  // namespace

// Stores a batch under one opening of the logbook and, where the store
// allows, in one transaction.
HRESULT MultiLog(CKXEInterface& server, ULONG cookie, LONG count, const LONG* categories,
                 const LONG* events, const DATE* stamps, const BSTR* texts, const BSTR* params1,
                 const LONG* params2, std::u16string_view user, std::u16string_view machine) {
  NamedLockGuard lock(LogbookLock(), "MultiLog");
  server.catalogue().Follow(/*force=*/false);
  const HRESULT opened = OpenWithRetries(server);
  if (opened == S_FALSE) return S_FALSE;
  if (!AfterOpening(server, opened)) return opened;
  const EntryParty party = server.parties().Batch(cookie, user, machine);

  // First every entry's records (and, by name, their rows in the store), so
  // that the transaction below holds nothing but the inserts.
  std::vector<std::pair<LONG, Target>> entries;
  for (LONG i = 0; i < count; ++i) {
    if (categories[i] == 0 || events[i] == 0) continue;
    Target t = FindTarget(server, categories[i], events[i]);
    // Unknown or disabled here may be news of the project database.
    if (!t.category && server.catalogue().Follow(/*force=*/true)) {
      t = FindTarget(server, categories[i], events[i]);
    }
    if (!t.category) continue;
    if (server.settings.StorageWithNames) EnsureDbIds(server, t);
    entries.emplace_back(i, t);
  }

  // The first failure to store an entry of the batch; the batch answers it
  // (the others are stored), so that no caller counts a lost entry as kept.
  kx::Status failed;
  CurrentLogbook& logbook = server.logbook();
  auto run = [&]() -> uint32_t {
    uint32_t stored = 0;
    failed = kx::Status::OK();
    server.seals().PrepareChain();
    const bool batch = logbook.session() && BeginBatch(*logbook.session()).ok();
    for (const auto& [i, t] : entries) {
      EntryValues v;
      v.user = party.user;
      v.machine = party.machine;
      v.timeStamp = stamps ? stamps[i] : 0;
      v.text = texts ? kx::AsView(texts[i]) : std::u16string_view();
      v.param1 = params1 ? kx::AsView(params1[i]) : std::u16string_view();
      v.param2 = params2 ? params2[i] : 0;
      kx::Status st = Store(server, t, v, /*countLater=*/true);
      if (st.ok()) {
        ++stored;
      } else if (failed.ok()) {
        failed = std::move(st);
      }
    }
    if (batch && logbook.session()) {
      kx::Status st = CommitBatch(*logbook.session());
      if (!st.ok()) {
        stored = 0;
        server.seals().DropChain();  // its seals went with the batch
        if (logbook.error() != LogbookError::kSaveFailed) {
          logbook.SetError(LogbookError::kSaveFailed);
          ReportMessageHResult(0xE0730073, st.ToHResult(), {server.settings.CurrentPath});
          DescribeStoreErrors(st);
        }
        failed = std::move(st);
      }
    }
    return stored;
  };
  uint32_t stored = run();
  if (const LogbookSession* open = logbook.session();
      open && open->connection && open->connection->Broken()) {
    // The server went away during the batch, and with it the uncommitted
    // entries: once more on a new connection.
    logbook.DiscardSession();
    server.seals().DropChain();
    if (logbook.OpenLogbook() == CurrentLogbook::Opening::kOpened) stored = run();
  }
  logbook.CountStoredEntries(stored);
  if (!server.settings.FastSave) logbook.CloseLogbook();
  return failed.ok() ? opened : failed.ToHResult();
}

HRESULT CKXEInterface::Log(ULONG dwClientCookie, LONG lCatID, LONG lEvent, DATE dTimeStamp,
                           BSTR bstrText, BSTR bstrParam1, LONG lParam2, VARIANT* pvArg) {
  try {
    // The batch form: parallel arrays in an array of at least 6 VARIANTs.
    ArrayView outer;
    if (outer.Open(pvArg, VT_VARIANT, sizeof(VARIANT)) && outer.count() >= 6) {
      const VARIANT* el = outer.As<VARIANT>();
      ArrayView catIds, catNames, eventIds, eventNames, stamps, texts, params1, params2;
      const bool byId = catIds.Open(&el[0], VT_I4, sizeof(LONG));
      const bool byName = !byId && catNames.Open(&el[0], VT_BSTR, sizeof(BSTR));
      const bool eventById = eventIds.Open(&el[1], VT_I4, sizeof(LONG));
      const bool eventByName = !eventById && eventNames.Open(&el[1], VT_BSTR, sizeof(BSTR));
      const LONG nc = byId ? catIds.count() : catNames.count();
      const LONG ne = eventById ? eventIds.count() : eventNames.count();
      LONG n = nc == 0 ? ne : (ne == 0 ? nc : std::min(nc, ne));
      // An empty category or event array lends the batch its count but no
      // values: none of its entries has a category or an event to be stored
      // under, and nothing may be read from the empty array.
      if (nc == 0 || ne == 0) n = 0;
      if (stamps.Open(&el[2], VT_DATE, sizeof(DATE))) n = std::min(n, stamps.count());
      if (texts.Open(&el[3], VT_BSTR, sizeof(BSTR))) n = std::min(n, texts.count());
      if (params1.Open(&el[4], VT_BSTR, sizeof(BSTR))) n = std::min(n, params1.count());
      if (params2.Open(&el[5], VT_I4, sizeof(LONG))) n = std::min(n, params2.count());
      std::u16string user, machine;
      if (outer.count() >= 8) {
        if (el[6].vt == VT_BSTR) user = parties().CheckUserName(kx::AsView(el[6].bstrVal), dwClientCookie, 4);
        if (el[7].vt == VT_BSTR) machine = std::u16string(kx::AsView(el[7].bstrVal));
      }
      const DATE* s = stamps.count() ? stamps.As<DATE>() : nullptr;
      const BSTR* t = texts.count() ? texts.As<BSTR>() : nullptr;
      const BSTR* p1 = params1.count() ? params1.As<BSTR>() : nullptr;
      const LONG* p2 = params2.count() ? params2.As<LONG>() : nullptr;
      if (byId && eventById) {
        return MultiLog(*this, dwClientCookie, n, catIds.As<LONG>(), eventIds.As<LONG>(), s, t, p1,
                        p2, user, machine);
      }
      if (byName && eventByName) {
        std::vector<LONG> cats(static_cast<size_t>(n)), evs(static_cast<size_t>(n));
        for (LONG i = 0; i < n; ++i) {
          cats[i] = catalogue().FindCategory(kx::AsView(catNames.As<BSTR>()[i]));
          evs[i] = catalogue().FindEvent2(cats[i], kx::AsView(eventNames.As<BSTR>()[i]));
        }
        return MultiLog(*this, dwClientCookie, n, cats.data(), evs.data(), s, t, p1, p2, user,
                        machine);
      }
      return S_FALSE;
    }

    NamedLockGuard lock(LogbookLock(), "Log");
    catalogue().Follow(/*force=*/false);
    Target target = FindTarget(*this, lCatID, lEvent);
    // Unknown or disabled here may be news of the project database.
    if (!target.category && catalogue().Follow(/*force=*/true)) {
      target = FindTarget(*this, lCatID, lEvent);
    }
    if (!target.category) {
      // Only a known, enabled category without events answers S_FALSE.
      const CategoryRecord* c = catalogue().FindCategoryById(lCatID);
      return c && !c->Disabled && !c->Events ? S_FALSE : S_OK;
    }
    const HRESULT opened = OpenWithRetries(*this);
    if (opened == S_FALSE) return S_FALSE;
    if (!AfterOpening(*this, opened)) return opened;

    EntryParty party;
    if (settings.SaveUsers) party = parties().Single(dwClientCookie, lCatID, lEvent, pvArg);
    if (settings.StorageWithNames) EnsureDbIds(*this, target);
    EntryValues v;
    v.user = party.user;
    v.machine = party.machine;
    v.timeStamp = dTimeStamp;
    v.text = kx::AsView(bstrText);
    v.param1 = kx::AsView(bstrParam1);
    v.param2 = lParam2;
    // An entry that could not be stored fails the call: it is reported
    // once to the message sink, and the caller learns that it was not kept.
    const kx::Status stored = Store(*this, target, v, /*countLater=*/false);
    if (!settings.FastSave) logbook().CloseLogbook();
    return stored.ok() ? opened : stored.ToHResult();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CKXEInterface::StartStopLog(ULONG /*dwClientCookie*/, LONG lCatID, LONG lEventCount,
                                    LONG* plEvents, VARIANT_BOOL bStart) {
  NamedLockGuard lock(LogbookLock(), "StartStopLog");
  const bool disabled = bStart == 0;
  const VARIANT_BOOL enabled = disabled ? VARIANT_FALSE : VARIANT_TRUE;
  if (lCatID == 0) {
    for (auto& [id, c] : catalogue().categories()) {
      if (c.Disabled == disabled) continue;  // only changes are stored
      c.Disabled = disabled;
      catalogue().SaveCategoryEnabled(id, enabled);
    }
  } else {
    CategoryRecord* c = catalogue().FindCategoryById(lCatID);
    if (!c) return S_FALSE;
    if (lEventCount == 0) {
      c->Disabled = disabled;
      catalogue().SaveCategoryEnabled(lCatID, enabled);
    } else {
      if (!plEvents || !c->Events) return S_FALSE;
      if (lEventCount > 0) {
        for (LONG i = 0; i < lEventCount; ++i) {
          auto it = c->Events->find(plEvents[i]);
          if (it == c->Events->end()) continue;
          it->second.Disabled = disabled;
          catalogue().SaveEventEnabled(lCatID, plEvents[i], enabled);
        }
      }
    }
  }
  FireStartStopLog(*this, lCatID, lEventCount, plEvents, bStart);
  return S_OK;
}

HRESULT CKXEInterface::LogState(ULONG /*dwClientCookie*/, LONG lCatID, LONG lEventCount,
                                LONG* plEvents, VARIANT_BOOL** ppbStarted, LONG* plStartCount) {
  if (!ppbStarted || !plStartCount) return E_POINTER;
  NamedLockGuard lock(LogbookLock(), "LogState");
  std::vector<VARIANT_BOOL> flags;
  if (lCatID == 0) {
    for (const auto& [id, c] : catalogue().categories()) {
      flags.push_back(c.Disabled ? VARIANT_FALSE : VARIANT_TRUE);
    }
  } else {
    const CategoryRecord* c = catalogue().FindCategoryById(lCatID);
    if (!c) return S_FALSE;
    if (lEventCount == 0) {
      flags.push_back(c->Disabled ? VARIANT_FALSE : VARIANT_TRUE);
    } else {
      if (!plEvents || !c->Events || lEventCount < 0) return S_FALSE;
      for (LONG i = 0; i < lEventCount; ++i) {
        auto it = c->Events->find(plEvents[i]);
        const bool on = it != c->Events->end() && !it->second.Disabled;
        flags.push_back(on ? VARIANT_TRUE : VARIANT_FALSE);
      }
    }
  }
  // At least one element, so an empty catalogue still gets an array to free.
  auto* out = static_cast<VARIANT_BOOL*>(
      CoTaskMemAlloc(std::max<size_t>(flags.size(), 1) * sizeof(VARIANT_BOOL)));
  if (!out) return E_OUTOFMEMORY;
  std::copy(flags.begin(), flags.end(), out);
  *ppbStarted = out;
  *plStartCount = static_cast<LONG>(flags.size());
  return S_OK;
}

}  // namespace kxls
