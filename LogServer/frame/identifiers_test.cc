// Every identifier a separately compiled client or component relies on,
// held against its published text. The texts are written here by hand, not
// derived from the headers: a test that read the same constant as the code
// could never see a wrong byte in it.
#include <gtest/gtest.h>

#include <string>

#include "kestrix/logserver.h"
#include "kestrix/note_history.h"
#include "kestrix/runtime.h"
#include "kestrix/seal_verify.h"
#include "kx/utf.h"

namespace {

struct Published {
  const char* name;
  const GUID* value;
  const char* text;
};

const Published kIdentifiers[] = {
    // The component model's own interfaces and classes.
    {"IID_IUnknown", &IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
    {"IID_IClassFactory", &IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
    {"IID_IMarshal", &IID_IMarshal, "{00000003-0000-0000-C000-000000000046}"},
    {"IID_IDispatch", &IID_IDispatch, "{00020400-0000-0000-C000-000000000046}"},
    {"IID_IConnectionPointContainer", &IID_IConnectionPointContainer,
     "{B196B284-BAB4-101A-B69C-00AA00341D07}"},
    {"IID_IEnumConnectionPoints", &IID_IEnumConnectionPoints,
     "{B196B285-BAB4-101A-B69C-00AA00341D07}"},
    {"IID_IConnectionPoint", &IID_IConnectionPoint, "{B196B286-BAB4-101A-B69C-00AA00341D07}"},
    {"IID_IEnumConnections", &IID_IEnumConnections, "{B196B287-BAB4-101A-B69C-00AA00341D07}"},
    {"IID_ISupportErrorInfo", &IID_ISupportErrorInfo, "{DF0B3D60-548F-101B-8E65-08002B2BF8B3}"},
    {"CLSID_InProcFreeMarshaler", &CLSID_InProcFreeMarshaler,
     "{0000033A-0000-0000-C000-000000000046}"},
    // The log server's type library, class and interfaces.
    {"LIBID_KXNETLOGSERVERLib", &LIBID_KXNETLOGSERVERLib, "{FE2355F7-E703-4ab8-BC51-690AB97CBDE3}"},
    {"CLSID_KXNETLogServer", &CLSID_KXNETLogServer, "{355C02D7-E703-4aeb-82E9-E9EFFE9140FA}"},
    {"IID_IKXService", &IID_IKXService, "{3CF6D3E1-E703-11D2-97EA-00A024A8F6A1}"},
    {"IID_IKXServiceEvents", &IID_IKXServiceEvents, "{3CF6D3E2-E703-11D2-97EA-00A024A8F6A1}"},
    {"IID_IKXLogConfig", &IID_IKXLogConfig, "{EAC4D7DA-E703-424E-82D7-BAE26676FB34}"},
    {"IID_IKXLogging", &IID_IKXLogging, "{389C8808-E703-496A-B422-C9C751E58AEB}"},
    {"IID_IKXHistoricalLogs", &IID_IKXHistoricalLogs, "{2880CBA6-E703-49EB-BF81-D68D2419B84E}"},
    {"IID_IKXHistoricalLogs2", &IID_IKXHistoricalLogs2, "{8C093B5A-E703-4942-B624-ECFE26E2F8A5}"},
    {"IID_IKXHistoricalLogNotes", &IID_IKXHistoricalLogNotes,
     "{316785FA-E703-4487-9015-D27CE2BB8877}"},
    {"IID_IKXLogEvents", &IID_IKXLogEvents, "{11D71B3F-E703-4BCE-A9B1-852592915D48}"},
    // The log server's interface beyond the published ones (kestrix/note_history.h).
    {"IID_IKXLogNoteHistory", &IID_IKXLogNoteHistory, "{0FD97B57-E703-4CAE-AC83-E86ED650C18A}"},
    // The verification of the seal chain (kestrix/seal_verify.h).
    {"IID_IKXLogSealVerify", &IID_IKXLogSealVerify, "{AA4EED54-C48E-48F4-9BF5-9D811B60F423}"},
    {"IID_IKXLogSealChain", &IID_IKXLogSealChain, "{62062570-F70B-429C-AF4D-7FAC66E4C541}"},
    {"IID_IKXLogVerifyProgress", &IID_IKXLogVerifyProgress,
     "{B125AE7D-E61E-4045-9750-EED1B1034382}"},
    // The runtime components the server reaches.
    {"CLSID_KXKernel", &CLSID_KXKernel, "{FA04FA89-E703-46D2-AED0-A3A52C1FF634}"},
    {"CLSID_KXUserServer", &CLSID_KXUserServer, "{D113B664-E703-4C95-83B6-C6FD9419AE57}"},
    {"CLSID_KXTextServer", &CLSID_KXTextServer, "{5096DB8D-E703-4230-8DB1-987FCAA2F6EA}"},
    {"IID_IKXRunningObjects", &IID_IKXRunningObjects, "{F349FB96-E703-11D2-B566-006008103DE4}"},
    {"IID_IKXMessageSink", &IID_IKXMessageSink, "{4660C210-E703-11D3-83AD-0080C8462341}"},
    {"IID_IKXKernel", &IID_IKXKernel, "{5BE21341-E703-11D2-97EA-00A024A8F6A1}"},
    {"IID_IKXEvents", &IID_IKXEvents, "{5BE21343-E703-11D2-97EA-00A024A8F6A1}"},
    {"IID_IKXClientInfo", &IID_IKXClientInfo, "{F7BA80A3-E703-4CA3-9A03-451926D9F337}"},
    {"IID_IKXUserServer", &IID_IKXUserServer, "{410FCA10-E703-4516-8E6D-22E0390221F2}"},
    {"IID_IKXTextServer", &IID_IKXTextServer, "{CB940D92-E703-11D3-83BC-0080C8462341}"},
    {"IID_IKXTextServer2", &IID_IKXTextServer2, "{AC560D88-E703-11D5-83BC-008DC8464445}"},
    {"IID_IKXItemTraceSource", &IID_IKXItemTraceSource, "{2A987F8A-E703-4BCD-ADA8-D83796FD50BD}"},
    {"IID_IKXItemTraceEvents", &IID_IKXItemTraceEvents, "{A39EEAA2-E703-40CF-9F3C-8E4C3F6759A7}"},
    // This runtime's own classes and interface, as docs/runtime.md publishes them.
    {"CLSID_KXController", &CLSID_KXController, "{7D1C0A31-E703-4F6B-9C21-5A8E3B60110C}"},
    {"CLSID_KXConfigAccess", &CLSID_KXConfigAccess, "{7D1C0A32-E703-4F6B-9C21-5A8E3B60110D}"},
    {"IID_IKXConfigAccess", &IID_IKXConfigAccess, "{7D1C0A33-E703-4F6B-9C21-5A8E3B60110E}"},
};

TEST(PublishedIdentifiers, EachMatchesItsText) {
  for (const Published& id : kIdentifiers) {
    SCOPED_TRACE(id.name);
    OLECHAR buf[39];
    ASSERT_EQ(StringFromGUID2(*id.value, buf, 39), 39);
    EXPECT_TRUE(kx::EqualsIgnoreCase(kx::Utf16ToUtf8(kx::AsView(buf)), id.text))
        << kx::Utf16ToUtf8(kx::AsView(buf));
  }
}

}  // namespace
