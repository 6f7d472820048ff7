// A scripted stand-in for the runtime's controller and kernel, loaded as a
// module through the registry like the real ones. Tests steer it through
// IFakeKernelControl.
#pragma once

#include "kestrix/runtime.h"

inline constexpr CLSID CLSID_FakeController = {
    0x6B1E0C11, 0x7A3D, 0x4E55, {0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x01}};
inline constexpr CLSID CLSID_FakeKernel = {
    0x6B1E0C11, 0x7A3D, 0x4E55, {0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x02}};
inline constexpr IID IID_IFakeKernelControl = {
    0x6B1E0C11, 0x7A3D, 0x4E55, {0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x03}};

struct FakeKernelCounts {
  LONG connectCalls;
  LONG disconnectCalls;
  ULONG lastConnectCookie;
  LONG advisedSinks;  // sinks currently advised at the IKXEvents point
};

struct IFakeKernelControl : IUnknown {
  virtual HRESULT SetRefuseAdvise(BOOL refuse) = 0;
  virtual HRESULT GetCounts(FakeKernelCounts* counts) = 0;
};
