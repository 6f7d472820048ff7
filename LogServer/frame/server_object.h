// CKXEInterface: the one object of the log server. The runtime drives it
// through IKXService; clients use the logbook interfaces; the kernel calls
// its IKXEvents sink. The object is free-threaded: every method may run on
// any thread, and logbook work is serialised by the process-wide Logbook lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "config/logbook_settings.h"
#include "frame/connection_point.h"
#include "kx/env.h"
#include "runtime/ref_count.h"
#include "kestrix/logserver.h"
#include "kestrix/note_history.h"
#include "kestrix/seal_verify.h"
#include "kestrix/runtime.h"
#include "kx/com_ptr.h"
#include "runtime/item_trace.h"

namespace kxls {

class Catalogue;
class EntryParties;
class ServerCatalogueHost;
class CurrentLogbook;
class EntryNotes;
class LogQuery;
class LogbookIndex;
class ServerLogbookHost;
class EntrySealer;
class KernelLink;
class SealService;
class ServerSealHost;

class CKXEInterface final : public ISupportErrorInfo,
                            public IConnectionPointContainer,
                            public IKXService,
                            public IKXEvents,
                            public IKXLogConfig,
                            public IKXLogging,
                            public IKXHistoricalLogs2,
                            public IKXHistoricalLogNotes,
                            public IKXLogNoteHistory,
                            public IKXLogSealVerify,
                            public IKXLogSealChain {
 public:
  // Creates an object with one reference. Fails when the free-threaded
  // marshaler cannot be created.
  static HRESULT Create(CKXEInterface** out);

  // The controlling IUnknown: the IKXHistoricalLogNotes pointer.
  IUnknown* Identity() { return static_cast<IKXHistoricalLogNotes*>(this); }

  // IUnknown, shared by every interface.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppenum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override;

  // IKXService
  HRESULT SInitServer(LONG lParam, tagSERVER_STATE* pServerState) override;
  HRESULT SExitServer() override;
  HRESULT SVersionInfo(BSTR* pbstrDescription, BSTR* pbstrVersion) override;
  HRESULT SPing(LONG* plLiveCounter, tagSERVER_STATE* pServerState) override;
  HRESULT SShutDown(int32_t nMode) override;
  HRESULT SStartServer(LONG lParam, tagSERVER_STATE* pServerState) override;
  HRESULT SStopServer() override;

  // IKXEvents
  HRESULT OnValueChange(LONG count, VARIANT block, LONG unused1, LONG unused2) override;
  HRESULT OnEvent4(LONG a, LONG b) override;
  HRESULT OnEvent5(LONG a, LONG b, LONG c, LONG d, LONG e) override;
  HRESULT OnEvent6(LONG a, LONG b, LONG c) override;

  // IKXLogConfig
  HRESULT AddCategory(BSTR bstrName, LONG lNameID, LONG* plCatID) override;
  HRESULT AddEvent(LONG lCatID, BSTR bstrName, LONG lNameID, LONG* plEvent) override;
  HRESULT EnumCategories(LONG** pplCatIDs, BSTR** ppbstrNames, LONG** pplNameIDs,
                         LONG* plCount) override;
  HRESULT CatID2Name(LONG lCatID, BSTR* pbstrName, LONG* plNameID) override;
  HRESULT EnumEvents(LONG lCatID, LONG** pplEvents, BSTR** ppbstrNames, LONG** pplNameIDs,
                     LONG* plCount) override;
  HRESULT Event2Name(LONG lCatID, LONG lEvent, BSTR* pbstrName, LONG* plNameID) override;

  // IKXLogging
  HRESULT StartStopLog(ULONG dwClientCookie, LONG lCatID, LONG lEventCount, LONG* plEvents,
                       VARIANT_BOOL bStart) override;
  HRESULT Log(ULONG dwClientCookie, LONG lCatID, LONG lEvent, DATE dTimeStamp, BSTR bstrText,
              BSTR bstrParam1, LONG lParam2, VARIANT* pvArg) override;
  HRESULT LogState(ULONG dwClientCookie, LONG lCatID, LONG lEventCount, LONG* plEvents,
                   VARIANT_BOOL** ppbStarted, LONG* plStartCount) override;

  // IKXHistoricalLogs / IKXHistoricalLogs2
  HRESULT GetLogData(ULONG dwClientCookie, LONG lRequiredCategories, LONG* plCatIDs,
                     ULONG lcidCurrent, BSTR bstrFilename, BSTR bstrUser, DATE dFromStamp,
                     DATE dToStamp, LONG bAsync, LONG** pplCatIDs, LONG** pplEvents,
                     BSTR** ppbstrUsers, DATE** ppdTimeStamps, BSTR** ppbstrTexts,
                     BSTR** ppbstrParams1, LONG** pplParams2, BSTR** ppbstrHistoricalFilenames,
                     LONG** pplLogIDs, VARIANT_BOOL** ppbHasNotes, VARIANT** ppvArgs,
                     LONG* plLogCount) override;
  HRESULT EnumLogFiles(BSTR** ppbstrFilename, LONG* plFiles) override;
  HRESULT NewLogFile(BSTR bstrFilename) override;
  HRESULT GetLogFilePath(BSTR* pbstrPath) override;
  HRESULT SetLogFilePath(BSTR bstrPath) override;
  HRESULT GetCurrentLogFile(BSTR* pbstrFilename) override;
  HRESULT LogFileInfo(BSTR bstrFilename, DATE* pdFromStamp, DATE* pdToStamp) override;
  HRESULT GetLogData2(ULONG dwClientCookie, LONG lTransactionID, LONG lRequiredCategories,
                      LONG* plCatIDs, LONG lRequiredEvents, LONG* plEvents, ULONG lcidCurrent,
                      BSTR bstrFilename, BSTR bstrUser, BSTR bstrMachine, DATE dFromStamp,
                      DATE dToStamp) override;

  // IKXHistoricalLogNotes
  HRESULT AddLogNote(ULONG dwClientCookie, BSTR bstrFile, LONG lLogID, DATE dTimeStamp,
                     BSTR bstrNote, LONG* plNoteID) override;
  HRESULT GetLogNotes(BSTR bstrFile, LONG lLogID, LONG** pplNoteIDs, BSTR** ppbstrUsers,
                      DATE** ppdTimeStamps, BSTR** ppbstrNotes, LONG* plNotes) override;
  HRESULT GetLogFileNotes(BSTR bstrFile, BSTR bstrUser, DATE dFromStamp, DATE dToStamp,
                          LONG** pplNoteIDs, LONG** pplLogIDs, BSTR** ppbstrUsers,
                          DATE** ppdTimeStamps, BSTR** ppbstrNotes, LONG* plNotes) override;
  HRESULT ChangeLogNote(BSTR bstrFile, LONG lNoteID, BSTR bstrNote) override;
  HRESULT RemoveLogNote(BSTR bstrFile, LONG lNoteID) override;

  // IKXLogNoteHistory
  HRESULT ChangeLogNoteWithReason(ULONG dwClientCookie, BSTR bstrFile, LONG lNoteID,
                                  BSTR bstrNote, BSTR bstrReason) override;
  HRESULT RemoveLogNoteWithReason(ULONG dwClientCookie, BSTR bstrFile, LONG lNoteID,
                                  BSTR bstrReason) override;
  HRESULT GetLogNoteHistory(BSTR bstrFile, LONG lNoteID, LONG** pplVersions,
                            tagNOTE_VERSION_KIND** ppKinds, LONG** pplLogIDs,
                            BSTR** ppbstrUsers, DATE** ppdTimeStamps, BSTR** ppbstrReasons,
                            BSTR** ppbstrOldNotes, BSTR** ppbstrNewNotes,
                            LONG* plVersions) override;

  // IKXLogSealVerify
  HRESULT VerifySeals(BSTR bstrFile, BSTR bstrVerificationKey, IKXLogVerifyProgress* pProgress,
                      BSTR* pbstrReport) override;

  // IKXLogSealChain
  HRESULT VerifySealsAgainst(BSTR bstrFile, BSTR bstrVerificationKey, BSTR bstrWitness,
                             IKXLogVerifyProgress* pProgress, BSTR* pbstrReport) override;
  HRESULT GetSealHead(BSTR* pbstrHead) override;

  // The connection points, for deliveries.
  ConnectionPoint& ServiceEventsPoint() { return serviceEvents_; }
  ConnectionPoint& LogEventsPoint() { return logEvents_; }

  // Frame state (read by the subsystems; see the lifecycle methods).
  bool initialized() const { return initialized_.load(); }
  // The kernel, its client look-ups, the item trace and the kernel
  // variables; the lifecycle methods set the links, created with the object.
  KernelLink& kernelLink() { return *kernelLink_; }
  // The text server for entry texts and the catalogue; obtained at
  // initialisation and kept for the object's life. With a reference of the
  // caller's own.
  kx::ComPtr<IKXTextServer2> textServer() const;
  void SetTextServer(IKXTextServer2* server);  // adds a reference
  // The seal chain's service, created with the object; sealer() is the
  // part the writer, size control and the notes use.
  SealService& seals() { return *seals_; }
  EntrySealer& sealer();
  // Categories and events; created with the object.
  Catalogue& catalogue() { return *catalogue_; }
  // Who writes the entries, and who is logged on at this station.
  EntryParties& parties() { return *parties_; }
  // The current logbook and the historical file index; created with the
  // object.
  CurrentLogbook& logbook() { return *logbook_; }
  LogbookIndex& index() { return *index_; }
  // Notes on entries and queries of entries; created with the object.
  EntryNotes& notes() { return *notes_; }
  LogQuery& queries() { return *queries_; }

  LogbookSettings settings;            // guarded by LogbookLock()

 private:
  CKXEInterface();
  ~CKXEInterface();

  RefCount refs_;
  std::mutex objectLock_;  // guards the sink arrays of both connection points
  ConnectionPoint serviceEvents_;
  ConnectionPoint logEvents_;
  IUnknown* marshaler_ = nullptr;  // aggregated free-threaded marshaler, owning

  std::atomic<bool> initialized_{false};
  uint32_t runningObjectRegistered_ = 0;
  mutable std::mutex textServerMu_;
  kx::ComPtr<IKXTextServer2> textServer_;  // guarded by textServerMu_
  std::unique_ptr<KernelLink> kernelLink_;
  // The logbook reaches the server through its host, and the index reaches
  // the logbook: each goes after what it uses.
  std::unique_ptr<ServerLogbookHost> logbookHost_;
  std::unique_ptr<CurrentLogbook> logbook_;
  std::unique_ptr<LogbookIndex> index_;
  std::unique_ptr<EntryNotes> notes_;
  std::unique_ptr<LogQuery> queries_;
  std::unique_ptr<ServerSealHost> sealHost_;
  std::unique_ptr<ServerCatalogueHost> catalogueHost_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<EntryParties> parties_;
  std::unique_ptr<SealService> seals_;
};

}  // namespace kxls
