/*
 * Tests the server's IKXLogEvents connection point on a real CKXEInterface created under a
 * temporary registry. The sinks only move a counter in AddRef and Release, so each test can check
 * exactly how many references the point and its enumerators hold.
 */
#include "frame/connection_point.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "frame/server_object.h"
#include "kx/com_ptr.h"
#include "testing/temp_registry.h"

namespace kxls {
namespace {

using kx::ComPtr;

// A sink that answers IKXLogEvents (or, when told, nothing but IUnknown).
class Sink final : public IKXLogEvents {
 public:
  // With false, the sink answers only IUnknown, the case Advise must refuse.
  explicit Sink(bool answersEvents = true) : answersEvents_(answersEvents) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || (answersEvents_ && riid == IID_IKXLogEvents)) {
      *ppv = static_cast<IKXLogEvents*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // Only counts and never deletes: sinks live on the test's stack or in a vector, starting at 1
  // for that owner.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT OnRequestedLogData(LONG, LONG, LONG*, LONG*, BSTR*, DATE*, BSTR*, BSTR*, LONG*, BSTR*,
                             LONG*, VARIANT_BOOL*, VARIANT*) override {
    return S_OK;
  }
  HRESULT OnStartStopLog(LONG, LONG, LONG*, VARIANT_BOOL) override { return S_OK; }
  HRESULT OnLogTicker(LONG, BSTR, LONG) override { return S_OK; }

  std::atomic<ULONG> refs{1};

 private:
  bool answersEvents_;
};

class ConnectionPointTest : public testing::Test {
 protected:
  void SetUp() override {
    CKXEInterface* raw = nullptr;
    ASSERT_EQ(CKXEInterface::Create(&raw), S_OK);
    server_ = ComPtr<CKXEInterface>::Attach(raw);
    ASSERT_EQ(server_->FindConnectionPoint(IID_IKXLogEvents, point_.Put()), S_OK);
  }

  // Declared before server_, so the registry exists before the server is created and is destroyed
  // after it.
  kxtest::TempRegistry registry_;
  ComPtr<CKXEInterface> server_;
  ComPtr<IConnectionPoint> point_;
};

TEST_F(ConnectionPointTest, ContainerFindsAndEnumeratesBothPoints) {
  ComPtr<IConnectionPoint> service;
  EXPECT_EQ(server_->FindConnectionPoint(IID_IKXServiceEvents, service.Put()), S_OK);
  ComPtr<IConnectionPoint> none;
  EXPECT_EQ(server_->FindConnectionPoint(IID_IKXLogging, none.Put()), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none.get(), nullptr);

  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(server_->EnumConnectionPoints(points.Put()), S_OK);
  IConnectionPoint* got[3] = {};
  ULONG fetched = 0;
  // Asking for 3 of the 2 points gives S_FALSE with 2 fetched, service events first.
  EXPECT_EQ(points->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  IID first, second;
  got[0]->GetConnectionInterface(&first);
  got[1]->GetConnectionInterface(&second);
  EXPECT_EQ(first, IID_IKXServiceEvents);
  EXPECT_EQ(second, IID_IKXLogEvents);
  got[0]->Release();
  got[1]->Release();

  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(point_->GetConnectionPointContainer(container.Put()), S_OK);
  // The container is compared with the server's IConnectionPointContainer base, since that is what
  // the point was built with.
  EXPECT_EQ(static_cast<void*>(container.get()),
            static_cast<void*>(static_cast<IConnectionPointContainer*>(server_.get())));
}

TEST_F(ConnectionPointTest, AdviseRejectsNullAndForeignSinks) {
  Sink sink;
  DWORD cookie = 77;
  EXPECT_EQ(point_->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point_->Advise(&sink, nullptr), E_POINTER);
  Sink foreign(false);
  cookie = 77;
  EXPECT_EQ(point_->Advise(&foreign, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  // The refused query added no reference, so the count stays at the test's 1.
  EXPECT_EQ(foreign.refs, 1u);
  // Nothing was advised, so the array is empty and cookie 1 is out of range.
  EXPECT_EQ(point_->Unadvise(1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point_->Unadvise(0), CONNECT_E_NOCONNECTION);
}

TEST_F(ConnectionPointTest, CookiesAreSlotsThatGrowFromFourAndAreReused) {
  auto& slots = server_->LogEventsPoint();
  // Six sinks overflow the first 4 slots and force one doubling.
  std::vector<Sink> sinks(6);
  std::vector<DWORD> cookies;
  EXPECT_EQ(slots.SlotCount(), 0u);
  for (Sink& s : sinks) {
    DWORD cookie = 0;
    ASSERT_EQ(point_->Advise(&s, &cookie), S_OK);
    cookies.push_back(cookie);
    EXPECT_EQ(s.refs, 2u);  // the point holds one reference
  }
  EXPECT_EQ(cookies, (std::vector<DWORD>{1, 2, 3, 4, 5, 6}));
  // 4 slots doubled once to 8.
  EXPECT_EQ(slots.SlotCount(), 8u);

  ASSERT_EQ(point_->Unadvise(2), S_OK);
  EXPECT_EQ(sinks[1].refs, 1u);
  EXPECT_EQ(point_->Unadvise(2), CONNECT_E_NOCONNECTION);
  Sink late;
  DWORD cookie = 0;
  ASSERT_EQ(point_->Advise(&late, &cookie), S_OK);
  // The slot freed by Unadvise(2) is taken again before any later one.
  EXPECT_EQ(cookie, 2u);

  // A delivery reads a slot with its cookie; an empty slot reads as null.
  IUnknown* sink = nullptr;
  DWORD slotCookie = 0;
  // Index 1 is the slot of cookie 2; ReadSlot added a reference, released just below.
  ASSERT_TRUE(slots.ReadSlot(1, &sink, &slotCookie));
  EXPECT_EQ(slotCookie, 2u);
  sink->Release();
  // Index 7 lies inside the 8 slots but is empty; index 8 is past the end.
  ASSERT_TRUE(slots.ReadSlot(7, &sink, &slotCookie));
  EXPECT_EQ(sink, nullptr);
  EXPECT_FALSE(slots.ReadSlot(8, &sink, &slotCookie));

  // Cookie 2 now belongs to late, so this releases late's reference; sinks[1] was already
  // released.
  for (DWORD c : {1u, 2u, 3u, 4u, 5u, 6u}) EXPECT_EQ(point_->Unadvise(c), S_OK);
}

TEST_F(ConnectionPointTest, EnumConnectionsIsASnapshotWithItsOwnReferences) {
  Sink a, b;
  DWORD ca = 0, cb = 0;
  point_->Advise(&a, &ca);
  point_->Advise(&b, &cb);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point_->EnumConnections(connections.Put()), S_OK);
  point_->Unadvise(ca);  // the snapshot keeps its own reference
  // The point's reference is gone and the snapshot's remains.
  EXPECT_EQ(a.refs, 2u);

  CONNECTDATA data[2] = {};
  ULONG fetched = 0;
  ASSERT_EQ(connections->Next(2, data, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(data[0].dwCookie, ca);
  EXPECT_EQ(data[1].dwCookie, cb);
  // Each item fetched carries a reference the caller must release.
  for (CONNECTDATA& d : data) d.pUnk->Release();
  EXPECT_EQ(connections->Next(1, data, nullptr), S_FALSE);
  EXPECT_EQ(connections->Reset(), S_OK);
  // Skipping 3 of 2 items stops at the end and reports S_FALSE.
  EXPECT_EQ(connections->Skip(3), S_FALSE);
  connections.Reset();
  // Destroying the enumerator drops the snapshot's reference.
  EXPECT_EQ(a.refs, 1u);
  point_->Unadvise(cb);
}

TEST_F(ConnectionPointTest, ReleasingTheServerReleasesEverySink) {
  Sink sink;
  DWORD cookie = 0;
  ASSERT_EQ(point_->Advise(&sink, &cookie), S_OK);
  point_.Reset();
  server_.Reset();
  // Destroying the server releases the sink without any Unadvise, bringing its count back to 1.
  EXPECT_EQ(sink.refs, 1u);
}

}  // namespace
}  // namespace kxls
