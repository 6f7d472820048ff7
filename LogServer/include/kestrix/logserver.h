// The binary interface of the log server: what a client includes to create
// the server and call it. Identifiers, slot order and parameter types are the
// published contract; a client needs this header and the platform headers,
// nothing of the server's internals.
#pragma once

#include "kx/oleauto.h"

// Type library KXNETLOGSERVERLib 3.0 and its one coclass.
inline constexpr GUID LIBID_KXNETLOGSERVERLib = {
    0xFE2355F7, 0xE703, 0x4ab8, {0xBC, 0x51, 0x69, 0x0A, 0xB9, 0x7C, 0xBD, 0xE3}};
// A client creates the server by this CLSID or by the ProgIds below; changing any of them breaks
// clients built against this header.
inline constexpr CLSID CLSID_KXNETLogServer = {
    0x355C02D7, 0xE703, 0x4aeb, {0x82, 0xE9, 0xE9, 0xEF, 0xFE, 0x91, 0x40, 0xFA}};
// The versioned ProgId ends in the major version 3, matching the type library 3.0; the
// version-independent ProgId below has no version.
inline constexpr const char16_t* kLogServerProgId = u"Kestrix7.LogServer.LogInterface.3";
inline constexpr const char16_t* kLogServerVersionIndependentProgId =
    u"Kestrix7.LogServer.LogInterface";

// Interface IDs of the eight interfaces declared below. Each IID names one vtable layout, so
// changing a slot, a parameter or their order requires a new IID under COM's rules.
inline constexpr IID IID_IKXService = {
    0x3CF6D3E1, 0xE703, 0x11D2, {0x97, 0xEA, 0x00, 0xA0, 0x24, 0xA8, 0xF6, 0xA1}};
inline constexpr IID IID_IKXServiceEvents = {
    0x3CF6D3E2, 0xE703, 0x11D2, {0x97, 0xEA, 0x00, 0xA0, 0x24, 0xA8, 0xF6, 0xA1}};
inline constexpr IID IID_IKXLogConfig = {
    0xEAC4D7DA, 0xE703, 0x424E, {0x82, 0xD7, 0xBA, 0xE2, 0x66, 0x76, 0xFB, 0x34}};
inline constexpr IID IID_IKXLogging = {
    0x389C8808, 0xE703, 0x496A, {0xB4, 0x22, 0xC9, 0xC7, 0x51, 0xE5, 0x8A, 0xEB}};
inline constexpr IID IID_IKXHistoricalLogs = {
    0x2880CBA6, 0xE703, 0x49EB, {0xBF, 0x81, 0xD6, 0x8D, 0x24, 0x19, 0xB8, 0x4E}};
inline constexpr IID IID_IKXHistoricalLogs2 = {
    0x8C093B5A, 0xE703, 0x4942, {0xB6, 0x24, 0xEC, 0xFE, 0x26, 0xE2, 0xF8, 0xA5}};
inline constexpr IID IID_IKXHistoricalLogNotes = {
    0x316785FA, 0xE703, 0x4487, {0x90, 0x15, 0xD2, 0x7C, 0xE2, 0xBB, 0x88, 0x77}};
inline constexpr IID IID_IKXLogEvents = {
    0x11D71B3F, 0xE703, 0x4BCE, {0xA9, 0xB1, 0x85, 0x25, 0x92, 0x91, 0x5D, 0x48}};

// Server states of the lifecycle interface (32 bits).
enum tagSERVER_STATE : int32_t {
  // These numbers are the values that cross the interface, and clients compare against them, so
  // existing states must keep their numbers.
  SERVER_DOWN = 0,
  SERVER_PASSIVE = 1,
  SERVER_ACTIVE = 2,
  SERVER_ON_INIT = 3,
  SERVER_ON_EXIT = 4,
};
// Pins the enum to 4 bytes, because it crosses the interface both by value and by pointer.
static_assert(sizeof(tagSERVER_STATE) == 4);

// The pure virtual methods occupy vtable slots in declaration order, after IUnknown's three.
struct IKXService : IUnknown {
  virtual HRESULT SInitServer(LONG lParam, tagSERVER_STATE* pServerState) = 0;
  virtual HRESULT SExitServer() = 0;
  virtual HRESULT SVersionInfo(BSTR* pbstrDescription, BSTR* pbstrVersion) = 0;
  virtual HRESULT SPing(LONG* plLiveCounter, tagSERVER_STATE* pServerState) = 0;
  virtual HRESULT SShutDown(int32_t nMode) = 0;
  virtual HRESULT SStartServer(LONG lParam, tagSERVER_STATE* pServerState) = 0;
  virtual HRESULT SStopServer() = 0;
};

// Outgoing; clients implement it. The log server never fires it.
struct IKXServiceEvents : IUnknown {
  virtual HRESULT SOnPing(LONG* plLiveCounter, tagSERVER_STATE* pServerState) = 0;
  virtual HRESULT SOnShutDown(int32_t nMode) = 0;
  virtual HRESULT SOnInitReady(tagSERVER_STATE ServerState) = 0;
};

struct IKXLogConfig : IUnknown {
  virtual HRESULT AddCategory(BSTR bstrName, LONG lNameID, LONG* plCatID) = 0;
  virtual HRESULT AddEvent(LONG lCatID, BSTR bstrName, LONG lNameID, LONG* plEvent) = 0;
  virtual HRESULT EnumCategories(LONG** pplCatIDs, BSTR** ppbstrNames, LONG** pplNameIDs,
                                 LONG* plCount) = 0;
  virtual HRESULT CatID2Name(LONG lCatID, BSTR* pbstrName, LONG* plNameID) = 0;
  virtual HRESULT EnumEvents(LONG lCatID, LONG** pplEvents, BSTR** ppbstrNames, LONG** pplNameIDs,
                             LONG* plCount) = 0;
  virtual HRESULT Event2Name(LONG lCatID, LONG lEvent, BSTR* pbstrName, LONG* plNameID) = 0;
};

struct IKXLogging : IUnknown {
  // lEventCount gives the number of IDs at plEvents. bStart is a VARIANT_BOOL, so true is
  // VARIANT_TRUE (-1), not 1.
  virtual HRESULT StartStopLog(ULONG dwClientCookie, LONG lCatID, LONG lEventCount,
                               LONG* plEvents, VARIANT_BOOL bStart) = 0;
  virtual HRESULT Log(ULONG dwClientCookie, LONG lCatID, LONG lEvent, DATE dTimeStamp,
                      BSTR bstrText, BSTR bstrParam1, LONG lParam2, VARIANT* pvArg) = 0;
  virtual HRESULT LogState(ULONG dwClientCookie, LONG lCatID, LONG lEventCount, LONG* plEvents,
                           VARIANT_BOOL** ppbStarted, LONG* plStartCount) = 0;
};

struct IKXHistoricalLogs : IUnknown {
  virtual HRESULT GetLogData(ULONG dwClientCookie, LONG lRequiredCategories, LONG* plCatIDs,
                             ULONG lcidCurrent, BSTR bstrFilename, BSTR bstrUser,
                             DATE dFromStamp, DATE dToStamp, LONG bAsync, LONG** pplCatIDs,
                             LONG** pplEvents, BSTR** ppbstrUsers, DATE** ppdTimeStamps,
                             BSTR** ppbstrTexts, BSTR** ppbstrParams1, LONG** pplParams2,
                             BSTR** ppbstrHistoricalFilenames, LONG** pplLogIDs,
                             VARIANT_BOOL** ppbHasNotes, VARIANT** ppvArgs,
                             LONG* plLogCount) = 0;
  virtual HRESULT EnumLogFiles(BSTR** ppbstrFilename, LONG* plFiles) = 0;
  virtual HRESULT NewLogFile(BSTR bstrFilename) = 0;
  virtual HRESULT GetLogFilePath(BSTR* pbstrPath) = 0;
  // The server's work here is LogbookIndex::SetLogPath, which returns when the index work starts,
  // not when it ends.
  virtual HRESULT SetLogFilePath(BSTR bstrPath) = 0;
  virtual HRESULT GetCurrentLogFile(BSTR* pbstrFilename) = 0;
  virtual HRESULT LogFileInfo(BSTR bstrFilename, DATE* pdFromStamp, DATE* pdToStamp) = 0;
};

// Derives from IKXHistoricalLogs, so the vtable holds all of IKXHistoricalLogs' slots first and
// GetLogData2 follows them; a client holding this interface can call either method.
struct IKXHistoricalLogs2 : IKXHistoricalLogs {
  // Unlike GetLogData it has no out-parameters; the call itself returns only an HRESULT.
  virtual HRESULT GetLogData2(ULONG dwClientCookie, LONG lTransactionID,
                              LONG lRequiredCategories, LONG* plCatIDs, LONG lRequiredEvents,
                              LONG* plEvents, ULONG lcidCurrent, BSTR bstrFilename,
                              BSTR bstrUser, BSTR bstrMachine, DATE dFromStamp,
                              DATE dToStamp) = 0;
};

struct IKXHistoricalLogNotes : IUnknown {
  // plNoteID receives the new note's id; CKXEInterface writes it even when the call fails.
  virtual HRESULT AddLogNote(ULONG dwClientCookie, BSTR bstrFile, LONG lLogID, DATE dTimeStamp,
                             BSTR bstrNote, LONG* plNoteID) = 0;
  // As CKXEInterface fills them, each array comes from CoTaskMemAlloc and each BSTR from
  // SysAllocStringLen. A null pointer skips that array, and on E_OUTOFMEMORY every requested
  // pointer comes back null.
  virtual HRESULT GetLogNotes(BSTR bstrFile, LONG lLogID, LONG** pplNoteIDs,
                              BSTR** ppbstrUsers, DATE** ppdTimeStamps, BSTR** ppbstrNotes,
                              LONG* plNotes) = 0;
  // dFromStamp and dToStamp are OLE DATE values, days counted from the OLE epoch with the time of
  // day as a fraction.
  virtual HRESULT GetLogFileNotes(BSTR bstrFile, BSTR bstrUser, DATE dFromStamp,
                                  DATE dToStamp, LONG** pplNoteIDs, LONG** pplLogIDs,
                                  BSTR** ppbstrUsers, DATE** ppdTimeStamps,
                                  BSTR** ppbstrNotes, LONG* plNotes) = 0;
  virtual HRESULT ChangeLogNote(BSTR bstrFile, LONG lNoteID, BSTR bstrNote) = 0;
  virtual HRESULT RemoveLogNote(BSTR bstrFile, LONG lNoteID) = 0;
};

// Outgoing; clients implement it to receive the log server's events.
struct IKXLogEvents : IUnknown {
  // Unlike GetLogData's out-parameters, the arrays arrive here as plain pointers, so the client
  // receives them as inputs and allocates nothing.
  virtual HRESULT OnRequestedLogData(LONG lTransactionID, LONG lLogCount, LONG* plCatIDs,
                                     LONG* plEvents, BSTR* pbstrUsers, DATE* pdTimeStamps,
                                     BSTR* pbstrTexts, BSTR* pbstrParams1, LONG* plParams2,
                                     BSTR* pbstrHistoricalFilenames, LONG* plLogIDs,
                                     VARIANT_BOOL* pbHasNotes, VARIANT* pvArgs) = 0;
  virtual HRESULT OnStartStopLog(LONG lCatID, LONG lEventCount, LONG* plEvents,
                                 VARIANT_BOOL bStart) = 0;
  virtual HRESULT OnLogTicker(LONG lEventNo, BSTR bstrParam1, LONG lParam2) = 0;
};
