// The forwarding base seen as the game sees it: every slot called through
// the platform's interface reaches the inner device's slot of the same name,
// through the derived class's hook.

#include "runtime/interfaces/forwarding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/entry/native/fake_device.h"

namespace vorla {
namespace {

using testing::FakeDevice;
using testing::Journal;

// Counts what passes its hook; forwards everything.
class CountingForwarder final : public ForwardingDevice8<CountingForwarder> {
 public:
  explicit CountingForwarder(IDirect3DDevice8* inner) : ForwardingDevice8(inner) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  std::vector<Device8Slot> hooked;

 private:
  friend ForwardingDevice8;

  template <typename Call>
  decltype(auto) forward(Device8Slot slot, Call&& call) {
    hooked.push_back(slot);
    return call();
  }
};

// Calls `slot` on `device` with every argument value-initialised.
template <typename R, typename... Args>
void call_with_defaults(IDirect3DDevice8* device, R (STDMETHODCALLTYPE IDirect3DDevice8::*slot)(Args...)) {
  (device->*slot)(Args{}...);
}

TEST(ForwardingDevice8, EverySlotReachesTheInnerSlotOfItsName) {
  Journal journal;
  FakeDevice inner(journal);
  CountingForwarder forwarder(&inner);
  IDirect3DDevice8* device = platform_interface(&forwarder);

  std::vector<std::string> called;
#define VORLA_CALL_SLOT(R, name, params, args)           \
  call_with_defaults(device, &IDirect3DDevice8::name); \
  called.push_back(#name);
  VORLA_DEVICE8_SLOTS(VORLA_CALL_SLOT)
#undef VORLA_CALL_SLOT

  ASSERT_EQ(called.size(), 94u);
  ASSERT_EQ(journal.size(), called.size());
  ASSERT_EQ(forwarder.hooked.size(), called.size());
  for (std::size_t i = 0; i < called.size(); ++i) {
    // The double spells a Reset without parameters "Reset(null)".
    EXPECT_EQ(journal[i].rfind("device:" + called[i], 0), 0u) << journal[i];
    EXPECT_EQ(std::string(slot_name(forwarder.hooked[i])), called[i]);
    EXPECT_EQ(static_cast<unsigned>(forwarder.hooked[i]), i + 3);
  }
}

TEST(ForwardingDevice8, ResultsAndOutputsComeBackUnchanged) {
  Journal journal;
  FakeDevice inner(journal);
  inner.results["TestCooperativeLevel"] = D3DERR_DEVICENOTRESET;
  inner.results["CreatePixelShader"] = S_OK;
  CountingForwarder forwarder(&inner);
  IDirect3DDevice8* device = platform_interface(&forwarder);

  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  DWORD handle = 0;
  EXPECT_EQ(device->CreatePixelShader(nullptr, &handle), S_OK);
  EXPECT_EQ(handle, 1u);
}

}  // namespace
}  // namespace vorla
