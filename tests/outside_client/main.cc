// An outside client of an installed Kestrix: the platform library's text form
// of the server's CLSID and a BSTR round trip; with --create, the log server
// created through the registry by its ProgID (after `kxlog register`).
#include <cstdio>
#include <cstring>
#include <string>

#include "kestrix/logserver.h"
#include "kx/oleauto.h"

namespace {

std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  OLECHAR text[39];
  if (StringFromGUID2(CLSID_KXNETLogServer, text, 39) != 39) return 1;
  const std::string clsid = Narrow(text);
  std::printf("CLSID_KXNETLogServer %s\n", clsid.c_str());
  // The published identifier, as text.
  if (clsid != "{355C02D7-E703-4AEB-82E9-E9EFFE9140FA}") return 1;

  BSTR b = SysAllocString(u"Kestrix");
  const bool bstr_ok = b && SysStringLen(b) == 7 && SysStringByteLen(b) == 14;
  SysFreeString(b);
  if (!bstr_ok) return 1;

  if (argc > 1 && std::strcmp(argv[1], "--create") == 0) {
    CLSID found;
    HRESULT hr = CLSIDFromProgID(kLogServerProgId, &found);
    if (hr != S_OK || found != CLSID_KXNETLogServer) {
      std::printf("ProgID not registered: 0x%08X\n", static_cast<unsigned>(hr));
      return 1;
    }
    IUnknown* server = nullptr;
    hr = CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, IID_IKXService,
                          reinterpret_cast<void**>(&server));
    if (hr != S_OK) {
      std::printf("CoCreateInstance failed: 0x%08X\n", static_cast<unsigned>(hr));
      return 1;
    }
    server->Release();
    std::printf("log server created\n");
  }
  return 0;
}
