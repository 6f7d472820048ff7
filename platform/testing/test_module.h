// The interface and identifiers of kx_test_module, the in-process module the
// activation tests load through the registry.
#pragma once

#include "kx/unknwn.h"

struct ITestAdder : IUnknown {
  virtual HRESULT Add(int32_t a, int32_t b, int32_t* result) = 0;
};

// {A1B2C3D4-0001-4000-8000-00000000C0DE}
inline constexpr IID IID_ITestAdder = {
    0xA1B2C3D4, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xDE}};
// {A1B2C3D4-0000-4000-8000-00000000C0DE}
inline constexpr CLSID CLSID_TestAdder = {
    0xA1B2C3D4, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xDE}};

inline constexpr char kTestAdderClsidText[] = "{A1B2C3D4-0000-4000-8000-00000000C0DE}";
inline constexpr char kTestAdderProgId[] = "Kestrix.TestAdder.1";
