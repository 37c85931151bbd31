/*
 * Checks how a connectable object finds its connection point, advises and unadvises sinks, and
 * stays alive through an enumerator. CSource offers one point, for IID_IEvents, and each Sink
 * exposes its reference count, so the effect of a step can be read as a number. The sinks live on
 * the stack, so all references to them must be gone before the test returns.
 */
#include <gtest/gtest.h>

#include "TestObjects.h"

namespace {

inline constexpr IID IID_IEvents = {0x5E2C1D20, 0x0D1A, 0x4B7E, {0x9A, 0x31, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

class CSource : public ryn::ObjectRoot<>, public NoDispatch<IFoo>, public ryn::ConnectionPointContainerImpl {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IFoo, &IID_IFoo>,
                                        ryn::Entry<IConnectionPointContainer, &IID_IConnectionPointContainer>>;
  // The list of ids creates the points in order, so the only one here is reached as Point(0).
  CSource() : ryn::ConnectionPointContainerImpl({&IID_IEvents}) {}
  HRESULT STDMETHODCALLTYPE GetValue(LONG* p) override {
    *p = 0;
    return S_OK;
  }
};

// A sink that answers the interfaces it is told to, and counts references.
class Sink : public NoDispatch<IDispatch> {
 public:
  // A null id makes a sink that answers IUnknown only.
  explicit Sink(const IID* answers) : m_answers(answers) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (m_answers && riid == *m_answers)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count only records: reaching 0 deletes nothing, since the sinks are stack objects. It
  // starts at 1 for the test itself.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;

 private:
  const IID* m_answers;
};

TEST(ConnectionPoint, AdviseUnadviseAndSnapshot) {
  ryn::ComPtr<CSource> src;
  ASSERT_EQ(ryn::CreateObject(&src), S_OK);
  IConnectionPointContainer* cpc = src.Get();
  ryn::ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IFoo, &cp), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IEvents, &cp), S_OK);
  IID iid{};
  EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IEvents);
  ryn::ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(cp->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back.Get(), cpc);
  back = nullptr;

  Sink byEvents(&IID_IEvents), byDispatch(&IID_IDispatch), neither(nullptr);
  DWORD c1 = 0, c2 = 0, c3 = 99;
  ASSERT_EQ(cp->Advise(&byEvents, &c1), S_OK);
  ASSERT_EQ(cp->Advise(&byDispatch, &c2), S_OK);
  // A sink is accepted if it answers the event interface or IDispatch, and this one answers
  // neither. The cookie starts at 99 to show that a refused Advise sets it to 0.
  EXPECT_EQ(cp->Advise(&neither, &c3), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(c3, 0u);
  EXPECT_EQ(neither.refs, 1u);
  EXPECT_NE(c1, 0u);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(byEvents.refs, 2u);  // the point holds one reference per sink

  {
    auto sinks = src->Point(0).SnapshotDispatch();
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[0].Get(), static_cast<IDispatch*>(&byEvents));
    EXPECT_EQ(byEvents.refs, 3u);  // and the snapshot one more, for firing
  }
  EXPECT_EQ(byEvents.refs, 2u);

  ryn::ComPtr<IEnumConnections> en;
  // Taken before the Unadvise, so it lists both sinks even though the first is removed next.
  ASSERT_EQ(cp->EnumConnections(&en), S_OK);
  EXPECT_EQ(cp->Unadvise(c1), S_OK);
  EXPECT_EQ(cp->Unadvise(c1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(byEvents.refs, 2u);  // the enumerator's snapshot still holds it
  CONNECTDATA cd[3];
  ULONG got = 0;
  // Three are asked for and two exist, hence S_FALSE with a count of 2. Each pUnk filled in
  // carries a reference that the caller must release.
  EXPECT_EQ(en->Next(3, cd, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(cd[0].dwCookie, c1);
  EXPECT_EQ(cd[1].dwCookie, c2);
  for (ULONG i = 0; i < got; ++i) cd[i].pUnk->Release();
  en = nullptr;
  EXPECT_EQ(byEvents.refs, 1u);

  // The owner's destruction releases the sinks still advised.
  cp = nullptr;
  // The sinks were declared after src and would be destroyed before it at the end of the scope, so
  // the source has to let go of them here.
  src = nullptr;
  EXPECT_EQ(byDispatch.refs, 1u);
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 0);
}

TEST(ConnectionPoint, EnumConnectionPointsHoldsContainer) {
  ryn::ComPtr<CSource> src;
  ASSERT_EQ(ryn::CreateObject(&src), S_OK);
  ryn::ComPtr<IEnumConnectionPoints> en;
  ASSERT_EQ(src->EnumConnectionPoints(&en), S_OK);
  src = nullptr;  // the enumerator keeps the object alive
  IConnectionPoint* cp[2] = {};
  ULONG got = 0;
  EXPECT_EQ(en->Next(2, cp, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  IID iid{};
  cp[0]->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, IID_IEvents);
  cp[0]->Release();
  // The source pointer and the fetched point are both released, so this one lock shows that the
  // enumerator alone keeps the object alive.
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 1);
  en = nullptr;
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 0);
}

}  // namespace
