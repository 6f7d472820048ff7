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

inline constexpr CLSID CLSID_FakeTextServer = {
    0x6B1E0C11, 0x7A3D, 0x4E55, {0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x04}};
inline constexpr IID IID_IFakeControllerControl = {
    0x6B1E0C11, 0x7A3D, 0x4E55, {0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x05}};

// Steers the fake controller. Its message sink is off until enabled; while
// on, every call is kept as one line:
//   "trace|<component>|<text>", "message|<component>|<level>|<text>",
//   "coded|<component>|<code as 0x%08X>|<parameter>|<level>|<text>".
struct IFakeControllerControl : IUnknown {
  virtual HRESULT EnableMessageSink(BOOL enable) = 0;
  // Lines since the last call, separated by "\n"; they are cleared.
  virtual HRESULT TakeReports(BSTR* lines) = 0;
};

// The fake text server knows one key, "@ILOG_ERROR_14" = 4711 (group -127),
// and resolves a text "$4711<rest>" to "resolved 4711<rest>". In group -114
// it answers "@LongTime" with "HH:mm:ss" and "@ShortTime" with an empty text.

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
