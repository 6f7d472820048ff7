/*
 * A controller object with two faces. Running-object calls go to process-wide functions, and
 * message-sink calls go to WriteReport. Every instance therefore shares one table and one report
 * output, and only its reference count is its own.
 */
#include "controller.h"

#include "kx/utf.h"
#include "message_sink.h"
#include "module_state.h"
#include "running_objects.h"

namespace kxrt {
namespace {

class Controller final : public IKXRunningObjects, public IKXMessageSink, RefCounted {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown hands out the IKXRunningObjects base, the same pointer NewController returns, so
    // identity comparisons agree.
    if (riid == IID_IUnknown || riid == IID_IKXRunningObjects) {
      *ppv = static_cast<IKXRunningObjects*>(this);
    } else if (riid == IID_IKXMessageSink) {
      *ppv = static_cast<IKXMessageSink*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT RegisterRunningObject(CLSID clsid, IUnknown* object) override {
    return kxrt::RegisterRunningObject(clsid, object);
  }
  HRESULT RevokeRunningObject(CLSID clsid) override { return kxrt::RevokeRunningObject(clsid); }
  HRESULT GetRunningObject(CLSID clsid, IUnknown** object) override {
    return kxrt::GetRunningObject(clsid, object);
  }

  HRESULT PutTrace(BSTR component, BSTR text) override {
    // Traces always pass level 0 and code 0.
    WriteReport(kx::AsView(component), ReportKind::kTrace, 0, 0, kx::AsView(text));
    return S_OK;
  }
  HRESULT PutMessage(BSTR component, BSTR text, LONG level) override {
    WriteReport(kx::AsView(component), ReportKind::kMessage, level, 0, kx::AsView(text));
    return S_OK;
  }
  // The parameter argument is accepted but not passed to the report.
  HRESULT PutCodedMessage(BSTR component, BSTR text, LONG code, LONG /*parameter*/,
                          LONG level) override {
    WriteReport(kx::AsView(component), ReportKind::kCoded, level, code, kx::AsView(text));
    return S_OK;
  }
};

}  // namespace

// The cast picks one of the two IUnknown bases, which a plain conversion could not choose between.
IUnknown* NewController() { return static_cast<IKXRunningObjects*>(new Controller); }

}  // namespace kxrt
