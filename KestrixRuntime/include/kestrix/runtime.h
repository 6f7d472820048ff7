// Interfaces of the runtime components that the log server talks to: the
// controller (running objects, message sink), the kernel (variables, client
// information, item trace), the text server and the user server. Slots that
// the log server calls keep their published numbers; the remaining slots are
// this runtime's own and are marked as such.
#pragma once

#include "kx/oleauto.h"

inline constexpr const char16_t* kControllerProgId = u"Kestrix7.Manager.IFController.3";

inline constexpr const char16_t* kConfigAccessProgId = u"Kestrix7.CfgAccess.1";

inline constexpr CLSID CLSID_KXConfigAccess = {
    0x7D1C0A32, 0xE703, 0x4F6B, {0x9C, 0x21, 0x5A, 0x8E, 0x3B, 0x60, 0x11, 0x0D}};
inline constexpr CLSID CLSID_KXController = {
    0x7D1C0A31, 0xE703, 0x4F6B, {0x9C, 0x21, 0x5A, 0x8E, 0x3B, 0x60, 0x11, 0x0C}};
inline constexpr CLSID CLSID_KXKernel = {
    0xFA04FA89, 0xE703, 0x46D2, {0xAE, 0xD0, 0xA3, 0xA5, 0x2C, 0x1F, 0xF6, 0x34}};
inline constexpr CLSID CLSID_KXUserServer = {
    0xD113B664, 0xE703, 0x4C95, {0x83, 0xB6, 0xC6, 0xFD, 0x94, 0x19, 0xAE, 0x57}};
inline constexpr CLSID CLSID_KXTextServer = {
    0x5096DB8D, 0xE703, 0x4230, {0x8D, 0xB1, 0x98, 0x7F, 0xCA, 0xA2, 0xF6, 0xEA}};

inline constexpr IID IID_IKXConfigAccess = {
    0x7D1C0A33, 0xE703, 0x4F6B, {0x9C, 0x21, 0x5A, 0x8E, 0x3B, 0x60, 0x11, 0x0E}};
inline constexpr IID IID_IKXRunningObjects = {
    0xF349FB96, 0xE703, 0x11D2, {0xB5, 0x66, 0x00, 0x60, 0x08, 0x10, 0x3D, 0xE4}};
inline constexpr IID IID_IKXMessageSink = {
    0x4660C210, 0xE703, 0x11D3, {0x83, 0xAD, 0x00, 0x80, 0xC8, 0x46, 0x23, 0x41}};
inline constexpr IID IID_IKXKernel = {
    0x5BE21341, 0xE703, 0x11D2, {0x97, 0xEA, 0x00, 0xA0, 0x24, 0xA8, 0xF6, 0xA1}};
inline constexpr IID IID_IKXEvents = {
    0x5BE21343, 0xE703, 0x11D2, {0x97, 0xEA, 0x00, 0xA0, 0x24, 0xA8, 0xF6, 0xA1}};
inline constexpr IID IID_IKXClientInfo = {
    0xF7BA80A3, 0xE703, 0x4CA3, {0x9A, 0x03, 0x45, 0x19, 0x26, 0xD9, 0xF3, 0x37}};
inline constexpr IID IID_IKXUserServer = {
    0x410FCA10, 0xE703, 0x4516, {0x8E, 0x6D, 0x22, 0xE0, 0x39, 0x02, 0x21, 0xF2}};
inline constexpr IID IID_IKXTextServer = {
    0xCB940D92, 0xE703, 0x11D3, {0x83, 0xBC, 0x00, 0x80, 0xC8, 0x46, 0x23, 0x41}};
inline constexpr IID IID_IKXTextServer2 = {
    0xAC560D88, 0xE703, 0x11D5, {0x83, 0xBC, 0x00, 0x8D, 0xC8, 0x46, 0x44, 0x45}};
inline constexpr IID IID_IKXItemTraceSource = {
    0x2A987F8A, 0xE703, 0x4BCD, {0xAD, 0xA8, 0xD8, 0x37, 0x96, 0xFD, 0x50, 0xBD}};
inline constexpr IID IID_IKXItemTraceEvents = {
    0xA39EEAA2, 0xE703, 0x40CF, {0x9F, 0x3C, 0x8E, 0x4C, 0x3F, 0x67, 0x59, 0xA7}};

// A kernel value: the 16-byte layout of a VARIANT whose first 32-bit word is a
// kernel type code instead of a VARTYPE.
struct KXVALUE {
  uint32_t type;
  uint32_t reserved;
  union {
    int64_t i64;
    uint64_t u64;
    int32_t i32;
    uint32_t u32;
    int16_t i16;
    uint16_t u16;
    int8_t i8;
    uint8_t u8;
    float f32;
    double f64;
    const char* str8;       // type 265
    const char16_t* str16;  // type 266
    VARIANT* pvar;          // type 12
  };
};
static_assert(sizeof(KXVALUE) == 16);
static_assert(offsetof(KXVALUE, i64) == 8);

// Kernel type codes that the log server reads or writes.
enum KXValueType : uint32_t {
  KXT_VARIANT_REF = 12,
  KXT_STRING8 = 265,
  KXT_STRING16 = 266,
  KXT_INT8 = 305,
  KXT_INT8_B = 306,
  KXT_INT16 = 307,
  KXT_INT32 = 310,
  KXT_UINT16 = 356,
  KXT_INT32_B = 357,
  KXT_UINT8 = 370,
  KXT_UINT16_B = 371,
  KXT_INT32_C = 374,
};

// The controller's table of published objects.
struct IKXRunningObjects : IUnknown {
  virtual HRESULT RegisterRunningObject(CLSID clsid, IUnknown* object) = 0;
  virtual HRESULT RevokeRunningObject(CLSID clsid) = 0;
  virtual HRESULT GetRunningObject(CLSID clsid, IUnknown** object) = 0;
};

// The controller's central message sink.
struct IKXMessageSink : IUnknown {
  virtual HRESULT PutTrace(BSTR component, BSTR text) = 0;
  virtual HRESULT PutMessage(BSTR component, BSTR text, LONG level) = 0;
  virtual HRESULT PutCodedMessage(BSTR component, BSTR text, LONG code, LONG parameter,
                                  LONG level) = 0;
};

struct IKXKernel : IUnknown {
  // Slots 3 to 5 are this runtime's own.
  virtual HRESULT EnumVariables(BSTR** names, LONG** types, LONG* count) = 0;
  virtual HRESULT CreateVariable(BSTR name, LONG type) = 0;
  virtual HRESULT GetVariableInfo(LONG handle, BSTR* name, LONG* type) = 0;
  virtual HRESULT PutValue(LONG handle, KXVALUE value, BSTR text) = 0;
  virtual HRESULT GetValue(LONG handle, KXVALUE* value, BSTR* text) = 0;
  virtual HRESULT RegisterVariable(ULONG client, BSTR name, LONG notify, LONG reserved,
                                   LONG* handle, LONG* out1, LONG* out2, LONG* out3,
                                   LONG reserved2, LONG reserved3) = 0;
  // Slot 9 is this runtime's own.
  virtual HRESULT FindVariable(BSTR name, LONG* handle) = 0;
  virtual HRESULT UnregisterVariable(ULONG client, LONG handle) = 0;
  // Slots 11 and 12 are this runtime's own.
  virtual HRESULT GetClientCount(LONG* count) = 0;
  // Adds or removes a variable from the item trace service's list and tells
  // the item trace sinks.
  virtual HRESULT SetItemTraced(LONG handle, VARIANT_BOOL traced) = 0;
  virtual HRESULT ConnectSink(ULONG cookie) = 0;
  virtual HRESULT DisconnectSink(ULONG cookie) = 0;
};

// The kernel's notification interface; the log server implements it.
struct IKXEvents : IUnknown {
  virtual HRESULT OnValueChange(LONG count, VARIANT block, LONG unused1, LONG unused2) = 0;
  virtual HRESULT OnEvent4(LONG a, LONG b) = 0;
  virtual HRESULT OnEvent5(LONG a, LONG b, LONG c, LONG d, LONG e) = 0;
  virtual HRESULT OnEvent6(LONG a, LONG b, LONG c) = 0;
};

struct IKXClientInfo : IUnknown {
  // Slots 3 and 4 are this runtime's own: they tell the kernel who a client is.
  virtual HRESULT RegisterClient(ULONG client, BSTR user, BSTR machine) = 0;
  virtual HRESULT UnregisterClient(ULONG client) = 0;
  virtual HRESULT LookupClientUser(ULONG client, BSTR* user) = 0;
  virtual HRESULT LookupClientMachine(ULONG client, BSTR* machine) = 0;
};

struct IKXUserServer : IUnknown {
  // Slots 3 to 6 are this runtime's own.
  virtual HRESULT UserExists(BSTR user, VARIANT_BOOL* exists) = 0;
  virtual HRESULT EnumUsers(BSTR** users, LONG* count) = 0;
  virtual HRESULT AddUser(BSTR user, BSTR fullName) = 0;
  virtual HRESULT RemoveUser(BSTR user) = 0;
  virtual HRESULT GetFullUserName(BSTR user, BSTR* fullName) = 0;
};

struct IKXTextServer : IUnknown {
  virtual HRESULT GetTextById(LONG language, LONG textId, LONG reserved, BSTR* text) = 0;
  virtual HRESULT GetGroupText(LONG language, BSTR key, LONG group, LONG reserved, BSTR* text,
                               LONG* textId) = 0;
  // Slot 5 is this runtime's own.
  virtual HRESULT AddText(LONG language, LONG textId, BSTR key, LONG group, BSTR text) = 0;
  virtual HRESULT PrepareTextReference(LONG language, BSTR text, LONG maxTextId,
                                       BSTR* reference, LONG* textId) = 0;
  virtual HRESULT LookupTextKey(BSTR key, LONG group, LONG* textId) = 0;
  virtual HRESULT ResolveText(LONG language, BSTR text, LONG reserved, BSTR* result) = 0;
};

struct IKXTextServer2 : IKXTextServer {
  // Slots 9 to 12 are this runtime's own.
  virtual HRESULT GetLanguage(LONG* language) = 0;
  virtual HRESULT SetLanguage(LONG language) = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT GetTextKeyById(LONG textId, LONG* maxTextId, BSTR* key) = 0;
};

struct IKXItemTraceSource : IUnknown {
  virtual HRESULT GetTracedItems(BSTR** names, LONG** handles, LONG* count) = 0;
  virtual HRESULT TraceItem(BSTR component, BSTR operation, LONG handle, VARIANT value,
                            LONG reserved) = 0;
};

struct IKXItemTraceEvents : IUnknown {
  virtual HRESULT OnTracedItemsChanged() = 0;
};

// The configuration access component: the settings of a project, kept as
// (section, key, value) in the table TcfgSystem of the project database.
// Sections and keys compare without regard to ASCII case. Handles belong to
// the component instance that gave them out.
struct IKXConfigAccess : IUnknown {
  // database: a project database path, opened for reading (a missing file is
  // not created); or a project identifier followed by "||w", which opens the
  // active project's database for writing and creates TcfgSystem when it is
  // missing. *handle is nonzero on success, 0 on failure.
  virtual HRESULT OpenConfiguration(BSTR database, LONG* handle) = 0;
  // *value receives the stored text converted to the type of defaultValue
  // (S_OK), or a copy of defaultValue when the key is missing (S_FALSE). A
  // 16-bit integer or VARIANT_BOOL default also accepts "true"/"false" in any
  // case. A stored value that does not convert gives DISP_E_TYPEMISMATCH and
  // leaves the stored text (VT_BSTR) in *value. Unknown handle: E_HANDLE.
  virtual HRESULT ReadValue(LONG handle, BSTR section, BSTR key, VARIANT defaultValue,
                            VARIANT* value) = 0;
  // Stores value as text (booleans as "-1"/"0"). A handle opened for reading
  // gives E_ACCESSDENIED; an unknown one E_HANDLE.
  virtual HRESULT WriteValue(LONG handle, BSTR section, BSTR key, VARIANT value) = 0;
  // Unknown handle: E_HANDLE.
  virtual HRESULT CloseConfiguration(LONG handle) = 0;
  // Slot 7 is this runtime's own: every row, ordered by section and key, as
  // CoTaskMemAlloc'd arrays of BSTRs (a NULL value is a null BSTR).
  virtual HRESULT EnumValues(LONG handle, BSTR** sections, BSTR** keys, BSTR** values,
                             LONG* count) = 0;
};
