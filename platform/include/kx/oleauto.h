// Functions exported by the platform library with C linkage and stable names.
// Memory that crosses an interface is allocated and freed only through these.
#pragma once

#include "kx/unknwn.h"

extern "C" {

// Task memory.
KX_EXPORT void* CoTaskMemAlloc(size_t size);
KX_EXPORT void* CoTaskMemRealloc(void* p, size_t size);
KX_EXPORT void CoTaskMemFree(void* p);

// BSTR: a uint32_t byte length, then the UTF-16 text, then a zero terminator.
// A null BSTR is an empty string.
KX_EXPORT BSTR SysAllocString(const OLECHAR* text);
KX_EXPORT BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
KX_EXPORT BSTR SysAllocStringByteLen(const char* bytes, uint32_t byteLength);
KX_EXPORT BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text);
KX_EXPORT void SysFreeString(BSTR bstr);
KX_EXPORT uint32_t SysStringLen(BSTR bstr);
KX_EXPORT uint32_t SysStringByteLen(BSTR bstr);

// VARIANT.
KX_EXPORT void VariantInit(VARIANT* v);
KX_EXPORT HRESULT VariantClear(VARIANT* v);
KX_EXPORT HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
KX_EXPORT HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags,
                                    VARTYPE vt);

// SAFEARRAY.
KX_EXPORT SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND* bounds);
KX_EXPORT SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements);
KX_EXPORT HRESULT SafeArrayDestroy(SAFEARRAY* psa);
KX_EXPORT HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
KX_EXPORT HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
KX_EXPORT HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
KX_EXPORT HRESULT SafeArrayLock(SAFEARRAY* psa);
KX_EXPORT HRESULT SafeArrayUnlock(SAFEARRAY* psa);
KX_EXPORT uint32_t SafeArrayGetDim(SAFEARRAY* psa);
KX_EXPORT uint32_t SafeArrayGetElemsize(SAFEARRAY* psa);
KX_EXPORT HRESULT SafeArrayGetLBound(SAFEARRAY* psa, uint32_t dim, int32_t* bound);
KX_EXPORT HRESULT SafeArrayGetUBound(SAFEARRAY* psa, uint32_t dim, int32_t* bound);
KX_EXPORT HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
KX_EXPORT HRESULT SafeArrayGetElement(SAFEARRAY* psa, const int32_t* indices, void* out);
KX_EXPORT HRESULT SafeArrayPutElement(SAFEARRAY* psa, const int32_t* indices, const void* value);

// Threads and activation. There are no apartments: CoInitializeEx succeeds on
// every thread and counts, CoUninitialize counts down.
KX_EXPORT HRESULT CoInitializeEx(void* reserved, DWORD coinit);
KX_EXPORT void CoUninitialize();
KX_EXPORT HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid,
                                   void** ppv);
KX_EXPORT HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                   void** ppv);
KX_EXPORT HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);
// Asks every loaded module whether it can be unloaded; none is unloaded while
// it answers S_FALSE.
KX_EXPORT void CoFreeUnusedLibraries();

// GUIDs and ProgIDs.
KX_EXPORT HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
KX_EXPORT HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
KX_EXPORT HRESULT IIDFromString(LPCOLESTR text, IID* iid);
// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and its terminator (39
// characters); returns the characters written including the terminator, or 0
// when cch is too small.
KX_EXPORT int StringFromGUID2(REFGUID guid, OLECHAR* out, int cch);

}  // extern "C"
