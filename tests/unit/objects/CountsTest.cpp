// The objects a host can hold are released by a host or script engine on a
// thread of its own: their reference counts hold under concurrent use.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "gateway/ISAPIExtensions.h"
#include "objects/WebHeader.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequestUploadPart.h"
#include "objects/WebRequestUploads.h"

namespace {

template <class T>
IUnknown* Make() {
  T* object = nullptr;
  EXPECT_EQ(ryn::CreateObject(&object), S_OK);
  return object ? object->GetControllingUnknown() : nullptr;
}

TEST(Counts, HoldUnderReleasesOnOtherThreads) {
  struct Case {
    const char* name;
    std::function<IUnknown*()> make;
  } const cases[] = {
      {"headers", Make<CWebHeaders>},
      {"header", Make<CWebHeader>},
      {"uploads", Make<CWebRequestUploads>},
      {"upload part", Make<CWebRequestUploadPart>},
      {"extension collection", Make<CISAPIExtensions>},
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IUnknown* object = c.make();
    ASSERT_NE(object, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([object] {
        for (int i = 0; i < kRounds; ++i) {
          object->AddRef();
          object->Release();
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    object->Release();
  }
}

}  // namespace
