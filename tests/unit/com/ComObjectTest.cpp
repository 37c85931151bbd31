/*
 * Checks object creation, interface identity, aggregation, the module lock count and exceptions
 * during creation, using the small classes of TestObjects.h. Objects come from
 * Creator::CreateInstance, which yields a requested interface, from a class factory, or from
 * CreateObject, which yields the class pointer. Results are read mostly from the count that
 * Release returns and from the lock count of the one shared module. A test must therefore give
 * back every reference it took, or the counts that later tests compare with 0 and 1 would be off.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TestObjects.h"

namespace {

// A ClassEntry takes the address of this pointer, not the function itself, so the pointer needs
// storage that outlives the class table.
const ryn::CreateInstanceFn kFooSlot = &ryn::Creator<CFoo>::CreateInstance;

TEST(ComObject, IdentityAndDualDispatchPointer) {
  IFoo* foo = nullptr;
  ASSERT_EQ(ryn::Creator<CFoo>::CreateInstance(nullptr, IID_IFoo, reinterpret_cast<void**>(&foo)), S_OK);
  IUnknown *unk1 = nullptr, *unk2 = nullptr;
  IDispatch* disp = nullptr;
  ISupportErrorInfo* sei = nullptr;
  // The count starts at 1 from CreateInstance and the four queries raise it to 5. The four
  // releases at the end bring it back to 1, so the last Release of foo must return 0.
  ASSERT_EQ(foo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk1)), S_OK);
  ASSERT_EQ(foo->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  ASSERT_EQ(foo->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
  ASSERT_EQ(sei->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk2)), S_OK);
  EXPECT_EQ(unk1, unk2);  // one identity from every interface
  // Compared as raw addresses: IFoo derives from IDispatch, so one pointer serves both interfaces.
  EXPECT_EQ(static_cast<void*>(disp), static_cast<void*>(foo));
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IFoo), S_OK);
  // Only IID_IFoo was given to SupportErrorInfoImpl, so IDispatch is not reported although
  // QueryInterface answers it.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

  // Starting from a non-null value shows that the failing call writes null instead of leaving the
  // pointer alone.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(foo->QueryInterface(IID_IOther, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(foo->QueryInterface(IID_IFoo, nullptr), E_POINTER);

  unk1->Release();
  unk2->Release();
  disp->Release();
  sei->Release();
  EXPECT_EQ(foo->Release(), 0u);
}

TEST(ComObject, AggregationDelegatesToOuter) {
  CountingUnknown outer;
  void* p = reinterpret_cast<void*>(1);
  // With an outer object only IID_IUnknown may be asked for at creation, because the outer needs
  // the inner object's own IUnknown to control its lifetime.
  EXPECT_EQ(ryn::Creator<CFoo>::CreateInstance(&outer, IID_IFoo, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);

  IUnknown* inner = nullptr;
  ASSERT_EQ(ryn::Creator<CFoo>::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(outer.refs, 1u);  // the inner object holds no reference to its outer

  IFoo* foo = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IFoo, reinterpret_cast<void**>(&foo)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // handed-out interfaces count on the outer object
  LONG v = 0;
  EXPECT_EQ(foo->GetValue(&v), S_OK);
  EXPECT_EQ(v, 42);

  // Every interface but the inner IUnknown delegates IUnknown to the outer.
  IUnknown* viaFoo = nullptr;
  ASSERT_EQ(foo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaFoo)), S_OK);
  EXPECT_EQ(viaFoo, &outer);
  // The query went to the outer object and raised its count from 2 to 3. This release and the next
  // one, both counted there, bring it back to 1.
  viaFoo->Release();
  foo->Release();
  EXPECT_EQ(outer.refs, 1u);

  // The inner IUnknown answers IID_IUnknown with itself.
  IUnknown* self = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
  EXPECT_EQ(self, inner);
  self->Release();
  // The outer is a plain stack object that never touches the module, so the single lock belongs to
  // the inner object.
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 1);
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 0);
}

TEST(ComObject, ModuleLockedByObjectsAndLockServer) {
  const ryn::ClassEntry entries[] = {{&CLSID_Foo, &kFooSlot, "Test.Foo.1", "Test.Foo", "Foo Class",
                                      ryn::ThreadingModel::Both, false, false, nullptr}};
  ryn::ClassTable table(entries, 1, &ryn::GetModule());
  ryn::Module& module = ryn::GetModule();
  ASSERT_EQ(module.CanUnloadNow(), S_OK);

  void* p = reinterpret_cast<void*>(1);
  // An interface id is a GUID too, so it serves here as a class id that the table does not list.
  EXPECT_EQ(table.GetClassObject(IID_IFoo, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(table.GetClassObject(CLSID_Foo, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(module.CanUnloadNow(), S_OK);  // a factory alone does not hold the module

  IFoo* a = nullptr;
  IFoo* b = nullptr;
  // Two objects are needed to show that the module counts them: the first release must leave it
  // locked and the second must free it.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IFoo, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IFoo, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  a->Release();
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  b->Release();
  EXPECT_EQ(module.CanUnloadNow(), S_OK);

  // LockServer holds the module with no object alive, and each TRUE needs a matching FALSE.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  factory->Release();
}

TEST(ComObject, CreateObjectGivesClassPointerWithOneReference) {
  ryn::ComPtr<CFoo> foo;
  ASSERT_EQ(ryn::CreateObject(&foo), S_OK);
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 1);
  // This pointer takes a reference of its own, so it has to be cleared before ReleaseObject below
  // can return 0.
  ryn::ComPtr<IFoo> itf(static_cast<IFoo*>(foo.Get()));
  LONG v = 0;
  EXPECT_EQ(itf->GetValue(&v), S_OK);
  itf = nullptr;
  EXPECT_EQ(foo->ReleaseObject(), 0u);  // the reference CreateObject gave was the only one
  // The object is already destroyed, so the smart pointer must forget it or its destructor would
  // release it again.
  foo.Detach();
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 0);
}

TEST(ComObject, AtomicCountSurvivesConcurrentUse) {
  IFoo* foo = nullptr;
  ASSERT_EQ(ryn::Creator<CAtomicFoo>::CreateInstance(nullptr, IID_IFoo, reinterpret_cast<void**>(&foo)), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([foo] {
      // Four threads make 80000 balanced pairs in all. A lost update would leave a count other
      // than 1, or reach 0 and destroy the object while it is in use.
      for (int i = 0; i < 20000; ++i) {
        foo->AddRef();
        foo->Release();
      }
    });
  for (auto& t : threads) t.join();
  // A result of 2 means the count stood at exactly 1 after the threads ended.
  EXPECT_EQ(foo->AddRef(), 2u);
  foo->Release();
  EXPECT_EQ(foo->Release(), 0u);
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 0);
}

// The component's own allocation failures are exceptions of its own type
// (not std::bad_alloc); they must not cross the class factory.
struct OwnOutOfMemory : std::exception {};

// Fails while the object is still being built, so the language unwinds the finished base parts and
// no complete object ever exists.
class CThrowingConstructor : public CFoo {
 public:
  CThrowingConstructor() { throw OwnOutOfMemory(); }
};

// Fails after construction has finished, so the creating code has a complete object to destroy.
class CThrowingFinalConstruct : public CFoo {
 public:
  HRESULT FinalConstruct() { throw OwnOutOfMemory(); }
};

TEST(ComObject, ExceptionsDuringCreationBecomeOutOfMemory) {
  CountingUnknown outer;
  for (IUnknown* o : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(&outer)}) {
    // Aggregated creation refuses other ids, which would hide the exception path behind
    // CLASS_E_NOAGGREGATION.
    const IID& iid = o ? IID_IUnknown : IID_IFoo;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ryn::Creator<CThrowingConstructor>::CreateInstance(o, iid, &p), E_OUTOFMEMORY);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ryn::Creator<CThrowingFinalConstruct>::CreateInstance(o, iid, &p), E_OUTOFMEMORY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ryn::GetModule().GetLockCount(), 0);  // the half-made object is gone
  }
  // None of the failed aggregated creations left a reference on the outer object.
  EXPECT_EQ(outer.refs, 1u);
  CThrowingConstructor* a = nullptr;
  EXPECT_EQ(ryn::CreateObject(&a), E_OUTOFMEMORY);
  CThrowingFinalConstruct* b = nullptr;
  EXPECT_EQ(ryn::CreateObject(&b), E_OUTOFMEMORY);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(ryn::GetModule().GetLockCount(), 0);
}

}  // namespace
