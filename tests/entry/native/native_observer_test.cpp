// The native device's calls to its presentation observer, over a fake
// system device sharing one journal with a fake observer: creation, the
// order around Present, Reset with its refusals and its guard against
// overlap, state-block gating of draws and scenes, and the teardown.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/entry/native/factory.h"
#include "tests/entry/native/fake_device.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/support/scratch.h"

namespace vorla::native {
namespace {

using testing::FakeDevice;
using testing::FakeFactory;
using testing::Journal;

// Runs the native factory, and the device it makes, against a fake system device and a fake
// observer that append to the same journal, so the order of calls can be checked by comparing
// strings. The fixture publishes its journal and script through globals before it builds the
// factory, because the factory takes a plain function to make observers. The observer reads the
// script by reference, so a test can change its answers after the device exists. Tests that start
// from created() begin with an empty journal. Each test releases its own device before TearDown
// releases the factory.
struct ObserverScript {
  bool accept_parameters = true;
  bool observation = false;
  UINT forced_width = 0;  // set by prepare_parameters when non-zero
};

class FakeObserver final : public DeviceObserver {
 public:
  FakeObserver(Journal& journal, const ObserverScript& script)
      : journal_(journal), script_(script) {}
  ~FakeObserver() override { note("destroyed"); }

  // The forced width is written before the answer is returned, so even a refusal can leave changed
  // parameters behind.
  bool prepare_parameters(D3DPRESENT_PARAMETERS& parameters) override {
    note("prepare_parameters");
    if (script_.forced_width != 0) parameters.BackBufferWidth = script_.forced_width;
    return script_.accept_parameters;
  }
  // The signed cast makes failures negative decimals: S_OK is written as 0, E_INVALIDARG
  // (0x80070057) as -2147024809. Expected entries must be built with the same cast.
  void parameters_result(HRESULT result) override {
    note("parameters_result:" + std::to_string(static_cast<long>(result)));
  }
  void observe_window(IDirect3DDevice8*, HWND, uint32_t, uint32_t) override {
    note("observe_window");
  }
  void reset_done(Device*, const D3DPRESENT_PARAMETERS& applied) override {
    note("reset_done:" + std::to_string(applied.BackBufferWidth));
  }
  void device_released(Device*) override { note("device_released"); }
  void before_draw(IDirect3DDevice8*, uint32_t, uint32_t) override { note("before_draw"); }
  // Only the first two arguments go into the entry, after the kind: DrawPrimitive with start 3 and
  // count 7 gives "before_draw_call:0:3,7".
  void before_draw_call(IDirect3DDevice8*, const NativeDrawCall& call) override {
    note("before_draw_call:" + std::to_string(static_cast<uint32_t>(call.kind)) + ":" +
         std::to_string(call.arguments[0]) + "," + std::to_string(call.arguments[1]));
  }
  void after_draw(IDirect3DDevice8*) override { note("after_draw"); }
  void after_draw_result(IDirect3DDevice8*, HRESULT) override { note("after_draw_result"); }
  void scene_begun(IDirect3DDevice8*) override { note("scene_begun"); }
  void scene_ended(IDirect3DDevice8*) override { note("scene_ended"); }
  void before_present(IDirect3DDevice8*) override { note("before_present"); }
  void present_window(IDirect3DDevice8*, HWND) override { note("present_window"); }
  void after_present(IDirect3DDevice8*, HRESULT) override { note("after_present"); }
  // Leaves no journal entry, so the exact journals expected below do not depend on how often the
  // device asks.
  bool observation_enabled() override { return script_.observation; }
  void wait_for_compositor(IDirect3DDevice8*, HRESULT, const PresentTiming&) override {
    note("wait_for_compositor");
  }
  void device_detaching(IDirect3DDevice8*) override { note("device_detaching"); }

 private:
  // The prefix keeps these entries apart from the "device:" ones; the state-block test relies on
  // it to count all observer calls at once.
  void note(const std::string& what) { journal_.push_back("observer:" + what); }
  Journal& journal_;
  // A reference, not a copy: setting forced_width after creation still reaches the observer that
  // already exists. The script must therefore outlive the observer.
  const ObserverScript& script_;
};

// The observer factory is a plain function: it reaches the test through
// these two.
Journal* g_journal = nullptr;
ObserverScript* g_script = nullptr;
// Being global, this outlives a single test, so SetUp puts it back to false.
bool g_refuse_allocation = false;

// A null result plays the failed allocation, which device creation turns into E_OUTOFMEMORY.
// Otherwise both globals are dereferenced, so SetUp must have run first.
std::unique_ptr<DeviceObserver> make_fake_observer(const ObserverCreationInfo&) {
  if (g_refuse_allocation) return nullptr;
  return std::make_unique<FakeObserver>(*g_journal, *g_script);
}

class NativeObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  folder_.path().wstring().c_str()));
    g_journal = &journal_;
    g_script = &script_;
    g_refuse_allocation = false;
    system_device_.references = 0;  // only the wrapper will hold the system device
    system_factory_.device_to_create = &system_device_;
    system_factory_.create_result = S_OK;
    factory_ = make_native_factory(&system_factory_, make_fake_observer);
    system_factory_.AddRef();  // the test's own reference stays
  }
  void TearDown() override {
    factory_->Release();
    configure_logging(nullptr, nullptr, nullptr);
  }

  // The parameters are zeroed on each call, so nothing written into them during an earlier
  // creation carries over. They stay in the fixture afterwards, where the Reset test copies them.
  HRESULT create(IDirect3DDevice8** device, UINT width = 640) {
    parameters_ = {};
    parameters_.Windowed = TRUE;
    parameters_.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters_.BackBufferWidth = width;
    return factory_->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &parameters_, device);
  }
  // Uses EXPECT because the fatal ASSERT macros only compile in functions returning void. Clearing
  // the journal drops the creation entries, so a test sees only what it causes itself.
  IDirect3DDevice8* created() {
    IDirect3DDevice8* device = nullptr;
    EXPECT_EQ(create(&device), S_OK);
    journal_.clear();
    return device;
  }
  // A missing log file counts as "not logged". The search covers everything the file holds, and
  // clearing the journal does not clear the log, so a match may come from an earlier step of the
  // same test.
  bool logged(const std::string& part) const {
    const std::filesystem::path log = folder_ / "VORLA.log";
    return std::filesystem::exists(log) &&
           testing::read_file(log).find(part) != std::string::npos;
  }
  // Compares whole entries: "device:Reset" does not count "device:Reset(null)", and
  // "device:DrawPrimitive" does not count the UP variant.
  std::size_t count(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(journal_.begin(), journal_.end(), entry));
  }

  testing::ScratchFolder folder_;
  Journal journal_;
  ObserverScript script_;
  // Declared after journal_, so the journal is constructed before this device and destroyed after
  // it.
  FakeDevice system_device_{journal_};
  FakeFactory system_factory_;
  IDirect3D8* factory_ = nullptr;
  D3DPRESENT_PARAMETERS parameters_{};
};

TEST_F(NativeObserverTest, CreationAsksTheObserverAroundTheSystem) {
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(create(&device), S_OK);
  // Comparing the whole journal also catches extra calls. The system's CreateDevice leaves no
  // entry of its own; its place is before parameters_result, which reports its outcome.
  const Journal expected = {"observer:prepare_parameters", "observer:parameters_result:0",
                            "device:GetBackBuffer", "observer:observe_window",
                            "observer:reset_done:640"};
  EXPECT_EQ(journal_, expected);

  journal_.clear();
  EXPECT_EQ(device->Release(), 0u);
  // The observer hears both notices while the system device is still referenced, and is itself
  // destroyed only after the final release.
  const Journal teardown = {"observer:device_released", "observer:device_detaching",
                            "device:final-release", "observer:destroyed"};
  EXPECT_EQ(journal_, teardown);
  EXPECT_EQ(system_device_.over_releases, 0);
}

TEST_F(NativeObserverTest, RefusedParametersOrObserverFailCreationBeforeTheSystem) {
  script_.accept_parameters = false;
  // Starts as a non-null junk pointer, so the null check below proves that a failed creation
  // clears the output.
  IDirect3DDevice8* device = reinterpret_cast<IDirect3DDevice8*>(1);
  EXPECT_EQ(create(&device), E_INVALIDARG);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(system_factory_.create_calls, 0);
  const Journal expected = {"observer:prepare_parameters",
                            "observer:parameters_result:" +
                                std::to_string(static_cast<long>(E_INVALIDARG)),
                            "observer:destroyed"};
  EXPECT_EQ(journal_, expected);

  // The script still refuses parameters here, yet the result is E_OUTOFMEMORY and not
  // E_INVALIDARG: a missing observer ends the creation before there is anyone to ask.
  g_refuse_allocation = true;
  EXPECT_EQ(create(&device), E_OUTOFMEMORY);
  EXPECT_EQ(system_factory_.create_calls, 0);
  EXPECT_TRUE(logged("Native D3D8 observer allocation failed"));

  // A system failure is the system's result; the observer hears it and goes.
  g_refuse_allocation = false;
  script_.accept_parameters = true;
  system_factory_.create_result = D3DERR_NOTAVAILABLE;
  journal_.clear();
  EXPECT_EQ(create(&device), D3DERR_NOTAVAILABLE);
  EXPECT_EQ(journal_.back(), "observer:destroyed");
  EXPECT_EQ(system_device_.references, 0u) << "nothing of the system device was kept";
}

TEST_F(NativeObserverTest, PresentRunsTheObserverInOrderAndForwardsFailures) {
  IDirect3DDevice8* device = created();
  ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
  const Journal expected = {"observer:before_present", "observer:present_window",
                            "device:Present", "observer:after_present",
                            "observer:wait_for_compositor"};
  EXPECT_EQ(journal_, expected);

  system_device_.results["Present"] = D3DERR_DEVICELOST;
  // The log line records only whether each rectangle was passed: this one gives source_rect=1, the
  // null destination gives 0. The HRESULT in it, 0x88760868, is D3DERR_DEVICELOST.
  const RECT rect{0, 0, 1, 1};
  EXPECT_EQ(device->Present(&rect, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
  EXPECT_TRUE(logged("Native D3D8 Present failed: HRESULT=0x88760868 source_rect=1 "
                     "destination_rect=0"));
  EXPECT_TRUE(logged("original result forwarded"));
  device->Release();
}

TEST_F(NativeObserverTest, ResetRefusalsAndTheOverlapGuard) {
  IDirect3DDevice8* device = created();

  // A null Reset is the system's own business: no observer call.
  system_device_.results["Reset"] = D3DERR_INVALIDCALL;
  EXPECT_EQ(device->Reset(nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(journal_, Journal{"device:Reset(null)"});
  // A scripted result stays in force until it is erased; left in place, the Resets below that
  // expect S_OK would fail.
  system_device_.results.erase("Reset");

  // The observer refuses: the system never sees the parameters.
  journal_.clear();
  script_.accept_parameters = false;
  D3DPRESENT_PARAMETERS parameters = parameters_;
  EXPECT_EQ(device->Reset(&parameters), E_INVALIDARG);
  EXPECT_EQ(count("device:Reset"), 0u);
  script_.accept_parameters = true;

  // A Reset entered again from inside the system's Reset is refused and
  // the running one finishes as if nothing happened.
  journal_.clear();
  // Starts as S_OK so that the later E_INVALIDARG check also fails if the nested call never ran.
  HRESULT inner = S_OK;
  D3DPRESENT_PARAMETERS nested = parameters_;
  system_device_.during_reset = [&] { inner = device->Reset(&nested); };
  script_.forced_width = 800;  // the policy changes the size the system sees
  EXPECT_EQ(device->Reset(&parameters), S_OK);
  // Removed before the last Reset of this test, which would otherwise enter itself again.
  system_device_.during_reset = nullptr;
  EXPECT_EQ(inner, E_INVALIDARG);
  EXPECT_EQ(count("device:Reset"), 1u);
  // One call for two Resets: the nested one is turned away before the observer is asked, so its
  // parameters are never prepared.
  EXPECT_EQ(count("observer:prepare_parameters"), 1u);
  EXPECT_EQ(parameters.BackBufferWidth, 800u) << "the size the system used comes back";
  EXPECT_EQ(journal_.back(), "observer:reset_done:800");
  EXPECT_TRUE(logged("Native D3D8 Reset rejected: overlapping window/device transition"));
  EXPECT_TRUE(logged("[INFO] Native D3D8 reset: result=0x00000000"));

  // The guard is down again once the Reset returned.
  EXPECT_EQ(device->Reset(&parameters), S_OK);
  device->Release();
}

TEST_F(NativeObserverTest, DrawsAndScenesInsideAStateBlockAreNotObserved) {
  IDirect3DDevice8* device = created();
  const std::uint16_t indices[3] = {0, 1, 2};
  // Twelve floats make three vertices at the 16-byte stride used below: 3 x 16 = 48 bytes = 12 x
  // 4.
  const float vertices[12] = {};
  // Goes through six different draw methods once each, which is where the counts of 6 further down
  // come from.
  const auto draw_all = [&] {
    device->DrawPrimitive(D3DPT_TRIANGLELIST, 3, 7);
    device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 3, 0, 1);
    device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, vertices, 16);
    device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 3, 1, indices, D3DFMT_INDEX16,
                                   vertices, 16);
    device->DrawRectPatch(1, nullptr, nullptr);
    device->DrawTriPatch(1, nullptr, nullptr);
  };

  ASSERT_EQ(device->BeginStateBlock(), S_OK);
  device->BeginScene();
  draw_all();
  device->EndScene();
  DWORD token = 0;
  ASSERT_EQ(device->EndStateBlock(&token), S_OK);
  // rfind with position 0 tests for a prefix, so this covers scene calls as well as draws.
  EXPECT_EQ(std::count_if(journal_.begin(), journal_.end(),
                          [](const std::string& e) { return e.rfind("observer:", 0) == 0; }),
            0);
  EXPECT_EQ(count("device:DrawTriPatch"), 1u) << "the draws still reach the system";

  journal_.clear();
  device->BeginScene();
  draw_all();
  device->EndScene();
  EXPECT_EQ(count("observer:scene_begun"), 1u);
  EXPECT_EQ(count("observer:scene_ended"), 1u);
  EXPECT_EQ(count("observer:before_draw"), 6u);
  EXPECT_EQ(count("observer:after_draw_result"), 6u);
  EXPECT_EQ(count("observer:before_draw_call:0:3,7"), 1u) << "kind and own arguments";
  EXPECT_EQ(count("observer:before_draw_call:5:0,0"), 1u) << "patches carry no arguments";
  // Matches the whole entry, so it finds the plain DrawPrimitive and none of its variants. The
  // neighbours on both sides then show that the observer calls enclose the system's draw directly.
  const auto first = std::find(journal_.begin(), journal_.end(), "device:DrawPrimitive");
  ASSERT_NE(first, journal_.end());
  EXPECT_EQ(*(first - 2), "observer:before_draw");
  EXPECT_EQ(*(first - 1), "observer:before_draw_call:0:3,7");
  EXPECT_EQ(*(first + 1), "observer:after_draw");
  EXPECT_EQ(*(first + 2), "observer:after_draw_result");

  // A failed BeginStateBlock does not start recording.
  system_device_.results["BeginStateBlock"] = D3DERR_INVALIDCALL;
  EXPECT_EQ(device->BeginStateBlock(), D3DERR_INVALIDCALL);
  journal_.clear();
  // Were recording wrongly switched on by the failed call, this draw would go unobserved and the
  // count would be 0.
  device->DrawPrimitive(D3DPT_POINTLIST, 0, 1);
  EXPECT_EQ(count("observer:before_draw"), 1u);
  device->Release();
}

}  // namespace
}  // namespace vorla::native
