// COM rules of the native factory wrapper and of the factory proxy the game
// holds, over a fake inner factory: identities, reference counts, argument
// and result forwarding, and refused device creation.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "runtime/entry/direct3d_proxy.h"
#include "runtime/entry/native/factory.h"
#include "runtime/interfaces/interface_ids.h"
#include "tests/entry/native/fake_factory.h"

namespace vorla {
namespace {

using testing::FakeFactory;

// One way of wrapping a factory, with the name that labels its test runs.
struct Wrapper {
  const char* name;
  std::function<IDirect3D8*(IDirect3D8*)> make;
};

// googletest finds this by argument lookup and prints the name in place of the raw bytes of the
// structure.
void PrintTo(const Wrapper& wrapper, std::ostream* out) { *out << wrapper.name; }

// Both wrappers must pass the same cases. The lambdas give them one signature: make_native_factory
// also takes an optional second argument, which a std::function of this type could not leave out.
const Wrapper kWrappers[] = {
    {"native_factory", [](IDirect3D8* inner) { return native::make_native_factory(inner); }},
    {"direct3d_proxy", [](IDirect3D8* inner) { return make_direct3d_proxy(inner); }},
};

class FactoryWrapperTest : public ::testing::TestWithParam<Wrapper> {
 protected:
  // Hands the fake's initial reference to the new wrapper, so the test must release the wrapper.
  // EXPECT is used because ASSERT would need a function returning void.
  IDirect3D8* wrap() {
    IDirect3D8* wrapper = GetParam().make(&inner_);
    EXPECT_NE(wrapper, nullptr);
    EXPECT_NE(wrapper, static_cast<IDirect3D8*>(&inner_));
    return wrapper;
  }
  FakeFactory inner_;
};

TEST_P(FactoryWrapperTest, NullFactoryGivesNull) {
  EXPECT_EQ(GetParam().make(nullptr), nullptr);
}

TEST_P(FactoryWrapperTest, QueryInterfaceAnswersOnlyItsOwnIdentities) {
  IDirect3D8* wrapper = wrap();
  EXPECT_EQ(wrapper->QueryInterface(native::kIidDirect3D8, nullptr), E_POINTER);

  // Starts non-null so that the check below proves the refusal cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(wrapper->QueryInterface(native::kIidDirect3DDevice8, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  for (const GUID* iid : {&native::kIidUnknown, &native::kIidDirect3D8}) {
    out = nullptr;
    ASSERT_EQ(wrapper->QueryInterface(*iid, &out), S_OK);
    // Both interface ids must give the same pointer, as COM asks of an object's identity.
    EXPECT_EQ(out, static_cast<void*>(wrapper)) << "the inner factory is never exposed";
  }
  // The wrapper decided all of these alone, the refusal included.
  EXPECT_EQ(inner_.query_calls, 0);
  // Two references from QueryInterface and the creator's own.
  EXPECT_EQ(wrapper->Release(), 2u);
  // The three references go down 2, 1, 0, which shows that each successful query added exactly
  // one.
  EXPECT_EQ(wrapper->Release(), 1u);
  EXPECT_EQ(wrapper->Release(), 0u);
}

TEST_P(FactoryWrapperTest, LastReleaseReleasesTheInnerFactoryExactlyOnce) {
  IDirect3D8* wrapper = wrap();
  EXPECT_EQ(inner_.references, 1u) << "the caller's reference passes to the wrapper";
  EXPECT_EQ(wrapper->AddRef(), 2u);
  EXPECT_EQ(wrapper->Release(), 1u);
  // Extra references on the wrapper are its own affair: its count went 1, 2, 1 while the inner one
  // stayed at 1.
  EXPECT_EQ(inner_.references, 1u);
  EXPECT_EQ(wrapper->Release(), 0u);
  EXPECT_EQ(inner_.references, 0u);
  // references stops at 0, so only this shows that there was no second release.
  EXPECT_EQ(inner_.over_releases, 0);
}

TEST_P(FactoryWrapperTest, ForwardedSlotsPassArgumentsAndResultsUnchanged) {
  IDirect3D8* wrapper = wrap();
  // Differs from the fake's default of 3, so the answer must be read from the inner factory now.
  inner_.adapter_count = 5;
  EXPECT_EQ(wrapper->GetAdapterCount(), 5u);
  // The fake adds 40 to the index it receives, so 42 proves that 2 arrived.
  EXPECT_EQ(wrapper->GetAdapterModeCount(2), 42u);

  inner_.check_result = D3DERR_NOTAVAILABLE;
  // The display and back formats differ, so passing them in the wrong order would show in
  // last_check.
  EXPECT_EQ(wrapper->CheckDeviceType(1, D3DDEVTYPE_REF, D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, TRUE),
            D3DERR_NOTAVAILABLE);
  EXPECT_EQ(inner_.last_check.adapter, 1u);
  EXPECT_EQ(inner_.last_check.type, static_cast<UINT>(D3DDEVTYPE_REF));
  EXPECT_EQ(inner_.last_check.display, static_cast<UINT>(D3DFMT_X8R8G8B8));
  EXPECT_EQ(inner_.last_check.back, static_cast<UINT>(D3DFMT_R5G6B5));
  EXPECT_EQ(inner_.last_check.windowed, 1u);

  D3DCAPS8 caps{};
  EXPECT_EQ(wrapper->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), E_NOTIMPL);
  // The fake itself answers E_NOTIMPL, so the count is needed to prove the call got through.
  EXPECT_EQ(inner_.caps_calls, 1);
  wrapper->Release();
}

TEST_P(FactoryWrapperTest, FailedAdapterIdentifierPassesThroughUntouched) {
  IDirect3D8* wrapper = wrap();
  inner_.identifier_result = D3DERR_INVALIDCALL;
  D3DADAPTER_IDENTIFIER8 identifier{};
  // A marker that is lost if the wrapper clears or relabels the description after a failure.
  identifier.Description[0] = 'x';
  EXPECT_EQ(wrapper->GetAdapterIdentifier(7, 0, &identifier), D3DERR_INVALIDCALL);
  EXPECT_EQ(identifier.Description[0], 'x');

  // An adapter the factory does not list has no display to be named after.
  inner_.identifier_result = S_OK;
  // Index 7 is beyond the fake's three adapters and has no monitor, so even the proxy, which
  // relabels listed adapters, keeps the factory's text.
  ASSERT_EQ(wrapper->GetAdapterIdentifier(7, 0, &identifier), S_OK);
  EXPECT_STREQ(identifier.Description, "Fake Adapter");
  wrapper->Release();
}

TEST_P(FactoryWrapperTest, FailedDeviceCreationIsReturnedUnchanged) {
  IDirect3D8* wrapper = wrap();
  D3DPRESENT_PARAMETERS parameters{};
  parameters.Windowed = TRUE;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  IDirect3DDevice8* device = reinterpret_cast<IDirect3DDevice8*>(1);
  EXPECT_EQ(wrapper->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device),
            D3DERR_NOTAVAILABLE);
  // The start value of 1 must be gone: a failed creation leaves no pointer the caller might use.
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(inner_.create_calls, 1);
  wrapper->Release();
  // The failed creation must not leave a hold on the wrapper, or this release would not be its
  // last.
  EXPECT_EQ(inner_.references, 0u);
}

// The wrapper's name becomes the test's suffix. googletest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Wrappers, FactoryWrapperTest, ::testing::ValuesIn(kWrappers),
                         [](const auto& info) { return std::string(info.param.name); });

// The native factory checks its arguments before the system sees them.
TEST(NativeFactory, RefusesCreationWithoutOutPointerOrParameters) {
  FakeFactory inner;
  IDirect3D8* factory = native::make_native_factory(&inner);
  ASSERT_NE(factory, nullptr);
  D3DPRESENT_PARAMETERS parameters{};
  EXPECT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &parameters, nullptr),
            E_POINTER);
  IDirect3DDevice8* device = reinterpret_cast<IDirect3DDevice8*>(1);
  EXPECT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, nullptr, &device),
            E_INVALIDARG);
  EXPECT_EQ(device, nullptr);
  // Both refusals came from the wrapper, before any call to the inner factory.
  EXPECT_EQ(inner.create_calls, 0);

  // A system that reports success without a device is a failure.
  inner.create_result = S_OK;
  // device_to_create is still null, so the fake reports S_OK with no device and the wrapper must
  // turn that into an error.
  EXPECT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device),
            E_FAIL);
  EXPECT_EQ(device, nullptr);
  factory->Release();
}

}  // namespace
}  // namespace vorla
