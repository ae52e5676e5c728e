// The device proxy's per-device and per-frame work, read from one journal
// that the inner device and the services the proxy drives both write into:
// what runs at creation, around each draw, at Present, Reset and the last
// Release, and in which order.

#include <d3d8.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/bootstrap_configuration.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/entry/direct3d_proxy.h"
#include "tests/entry/native/fake_device.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/entry/native/recording_services.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::FakeDevice;
using testing::FakeFactory;
using testing::FakeSurface;
using testing::Journal;
using testing::service_script;
using Entries = std::vector<std::string>;

// What install_device_fixes does with a readable 640x480 back buffer,
// outside the game's process (no world aspect there).
const Entries kInstalledFixes = {
    "fix:install_menu_pacing",
    "fix:install_letterbox_removal",
    "fix:ensure_ragdoll_collisions",
    "fix:ensure_ai_recovery",
    "fix:ensure_character_step_lookahead",
    "device:GetBackBuffer",
    "surface:GetDesc",
    "surface:Release",
    "hud:install_hud_aspect(640,480)",
    "hud:install_remastered_fonts(640,480)",
    "hud:configure_remastered_hud",
};

// The order in which the last Release gives up device-bound state. A Reset makes the same calls
// but puts capture:on_reset after the first, so that test spells out its own list.
const Entries kDeviceBoundReset = {
    "fix:reset_menu_pacing",   "hud:reset_font_atlases", "hud:reset_hud_state",
    "hud:reset_hud_icons",     "compositor:reset_device_resources",
};

// Appends the lists in the order given, so the result can be compared with a journal entry by
// entry.
Entries joined(std::initializer_list<Entries> parts) {
  Entries all;
  for (const Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class DeviceProxyHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  folder_.path().wstring().c_str()));
    // The script is shared by all tests in the process, so it is cleared before use. Its journal
    // pointer leads into this fixture object and must not outlive it; TearDown clears it again.
    service_script() = {};
    service_script().journal = &journal_;
    // The fixture claims no reference of its own, so the proxy's last Release can take the inner
    // device to its final release.
    inner_device_.references = 0;
    inner_device_.back_buffer = &back_buffer_;
    inner_factory_.device_to_create = &inner_device_;
    inner_factory_.create_result = S_OK;
    factory_ = make_direct3d_proxy(&inner_factory_);
    ASSERT_NE(factory_, nullptr);
  }
  // The order matters: the releases still write to the journal, so the script is cleared after
  // them, and logging is detached before the scratch folder, a member, is destroyed. Tests that
  // release the device themselves set device_ to null so it is not released twice here.
  void TearDown() override {
    if (device_ != nullptr) device_->Release();
    if (factory_ != nullptr) factory_->Release();
    service_script() = {};
    configure_logging(nullptr, nullptr, nullptr);
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE to stop before using a null device_.
  void create_device() {
    D3DPRESENT_PARAMETERS parameters{};
    parameters.Windowed = TRUE;
    ASSERT_EQ(factory_->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device_), S_OK);
    ASSERT_NE(device_, nullptr);
  }
  // The journal from now on.
  Entries take() {
    // Copies and then clears, so each call returns what happened since the previous one. Tests
    // also call it and drop the result, to discard the entries from device creation.
    Entries taken = journal_;
    journal_.clear();
    return taken;
  }
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log")
               ? testing::read_file(folder_ / "VORLA.log")
               : std::string();
  }

  testing::ScratchFolder folder_;
  // Declared before the surface and the device because both are built with a reference to it;
  // members are destroyed in reverse, so it also outlives them.
  Journal journal_;
  FakeSurface back_buffer_{journal_, 640, 480};
  FakeDevice inner_device_{journal_};
  FakeFactory inner_factory_;
  IDirect3D8* factory_ = nullptr;
  IDirect3DDevice8* device_ = nullptr;
};

TEST_F(DeviceProxyHubTest, CreationInstallsTheFixesForTheBackBufferSize) {
  ASSERT_NO_FATAL_FAILURE(create_device());
  Entries journal = take();
  // The render capture and the compositor are made before any fix runs.
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), "capture:created");
  // Compares only the last 11 entries, the length of kInstalledFixes, so what the capture and
  // compositor write between creation and the first fix is left open.
  const Entries tail(journal.end() - static_cast<std::ptrdiff_t>(kInstalledFixes.size()),
                     journal.end());
  EXPECT_EQ(tail, kInstalledFixes);
  EXPECT_EQ(back_buffer_.references, 1u) << "the back buffer's reference was given back";
}

TEST_F(DeviceProxyHubTest, WithoutABackBufferOnlyThePerProcessInstallersRun) {
  // Fails the two steps of reading the size in turn. The second round removes the GetBackBuffer
  // failure first, so the surface is obtained and only its description fails.
  for (const char* failing : {"GetBackBuffer", "GetDesc"}) {
    SCOPED_TRACE(failing);
    if (std::string(failing) == "GetBackBuffer") {
      inner_device_.results["GetBackBuffer"] = D3DERR_INVALIDCALL;
    } else {
      inner_device_.results.erase("GetBackBuffer");
      back_buffer_.desc_result = D3DERR_INVALIDCALL;
    }
    ASSERT_NO_FATAL_FAILURE(create_device());
    const Entries journal = take();
    for (const char* absent : {"hud:install_hud_aspect(640,480)",
                               "hud:install_remastered_fonts(640,480)",
                               "hud:configure_remastered_hud"}) {
      EXPECT_EQ(std::count(journal.begin(), journal.end(), absent), 0) << absent;
    }
    // The step look-ahead installer needs no size and must still run, and only once, when the size
    // is unknown.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "fix:ensure_character_step_lookahead"),
              1);
    // In the GetDesc round the proxy did receive the surface, so a count above 1 would mean the
    // failure path kept its reference.
    EXPECT_EQ(back_buffer_.references, 1u);
    device_->Release();
    // The next round creates a device into device_ again, and TearDown releases whatever is left
    // there.
    device_ = nullptr;
  }
}

TEST_F(DeviceProxyHubTest, PresentDrivesTheFrameInOrder) {
  ASSERT_NO_FATAL_FAILURE(create_device());
  take();
  ASSERT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
  // The whole list is compared, so adding, dropping or moving a per-frame step means changing it
  // here. Most work comes before device:Present; only the end of menu pacing and the capture's
  // on_present follow, the latter because it is told the result. The 1.3333 is 640/480, the shape
  // of the back buffer.
  const Entries expected = {
      "diagnostics:poll_diagnostic_hotkeys",
      "fix:install_game_keyboard",
      "fix:ensure_raw_mouse",
      "diagnostics:start_script_trace",
      "diagnostics:script_trace_tick",
      "fix:ensure_ai_recovery",
      "fix:log_ai_recovery_totals",
      "fix:ensure_character_step_lookahead",
      "fix:log_character_step_counters",
      "fix:update_animation_fix",
      "diagnostics:run_input_probe",
      "compositor:on_present(full)",
      "fix:set_desktop_cursor_fit(0,1.3333)",
      "fix:update_world_ratio_status",
      "hud:end_hud_frame",
      "fix:log_letterbox_removal",
      "fix:ensure_ragdoll_collisions",
      "fix:log_ragdoll_collision_stats",
      "capture:begin(9;0,0,0,0;caller)",
      "device:Present",
      "fix:end_menu_pacing_present",
      "capture:on_present(ok)",
  };
  EXPECT_EQ(take(), expected);

  // Any argument makes it a partial frame; a failure reaches the capture.
  const RECT source{0, 0, 10, 10};
  // Results are keyed by the method's name without the "device:" prefix and stay in force until
  // erased or cleared.
  inner_device_.results["Present"] = D3DERR_DEVICELOST;
  EXPECT_EQ(device_->Present(&source, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
  const Entries journal = take();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "compositor:on_present(part)"), 1);
  EXPECT_EQ(journal.back(), "capture:on_present(failed)");
}

TEST_F(DeviceProxyHubTest, EachDrawRunsInsideTheDrawStates) {
  ASSERT_NO_FATAL_FAILURE(create_device());
  const WORD indices[3] = {0, 1, 2};
  const float vertices[9] = {};
  // One draw call and the entries it should leave. The lambdas capture nothing, so they convert to
  // plain function pointers. The after text is a format with one %s, filled with the result's hex
  // digits once the outcome is known.
  struct Case {
    const char* name;
    HRESULT (*draw)(IDirect3DDevice8*, const WORD*, const float*);
    const char* inner;
    std::string before;
    std::string capture;
    std::string after;
  };
  // The arguments differ enough to show which one lands where. DrawIndexedPrimitive with a list
  // (4), minimum index 2, 30 vertices, start index 6 and 4 primitives gives before_draw(4,4,30),
  // that is type, primitives and vertices; the capture gets 4,6,4,30, with the start index second;
  // and after_draw adds the minimum index, 2.
  const Case cases[] = {
      {"DrawPrimitive",
       [](IDirect3DDevice8* d, const WORD*, const float*) {
         return d->DrawPrimitive(D3DPT_TRIANGLESTRIP, 7, 5);
       },
       "device:DrawPrimitive", "compositor:before_draw(5,5,0)", "capture:begin(3;5,7,5,0;caller)",
       "compositor:after_draw(%s,5,5,0,0,null,0)"},
      {"DrawIndexedPrimitive",
       [](IDirect3DDevice8* d, const WORD*, const float*) {
         return d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 2, 30, 6, 4);
       },
       "device:DrawIndexedPrimitive", "compositor:before_draw(4,4,30)",
       "capture:begin(4;4,6,4,30;caller)", "compositor:after_draw(%s,4,4,30,2,null,0)"},
      {"DrawPrimitiveUP",
       [](IDirect3DDevice8* d, const WORD*, const float* v) {
         // The vertex data and its stride of 12 are not handed to after_draw, which sees null and
         // 0; the capture does get the stride.
         return d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, 12);
       },
       "device:DrawPrimitiveUP", "compositor:before_draw(4,1,0)",
       "capture:begin(5;4,1,12,0;caller)", "compositor:after_draw(%s,4,1,0,0,null,0)"},
      {"DrawIndexedPrimitiveUP",
       [](IDirect3DDevice8* d, const WORD* i, const float* v) {
         // The one draw whose vertex data reaches after_draw, shown as "data,12" in place of
         // "null,0".
         return d->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 1, 3, 1, i, D3DFMT_INDEX16, v, 12);
       },
       "device:DrawIndexedPrimitiveUP", "compositor:before_draw(4,1,3)",
       "capture:begin(6;4,1,12,3;caller)", "compositor:after_draw(%s,4,1,3,1,data,12)"},
      {"DrawRectPatch",
       [](IDirect3DDevice8* d, const WORD*, const float*) {
         // A patch has no primitive type or counts to report, so the compositor sees zeros and
         // only the capture receives the patch handle, here 9.
         return d->DrawRectPatch(9, nullptr, nullptr);
       },
       "device:DrawRectPatch", "compositor:before_draw(0,0,0)", "capture:begin(7;9,0,0,0;caller)",
       "compositor:after_draw(%s,0,0,0,0,null,0)"},
      {"DrawTriPatch",
       [](IDirect3DDevice8* d, const WORD*, const float*) {
         return d->DrawTriPatch(11, nullptr, nullptr);
       },
       "device:DrawTriPatch", "compositor:before_draw(0,0,0)", "capture:begin(8;11,0,0,0;caller)",
       "compositor:after_draw(%s,0,0,0,0,null,0)"},
  };
  for (const Case& c : cases) {
    // Each of the six draws runs four times, succeeding or failing and with the capture recording
    // or not, all on the same device.
    for (const HRESULT result : {S_OK, D3DERR_INVALIDCALL}) {
      for (const bool recording : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (recording ? " recorded" : "") +
                     (FAILED(result) ? " failing" : ""));
        // Dropping the seven characters of "device:" leaves the method name that the results map
        // is keyed by, such as DrawPrimitive.
        inner_device_.results[std::string(c.inner).substr(7)] = result;
        service_script().capture_records = recording;
        // Throws away the creation entries before the first run; later runs have already emptied
        // the journal in their comparison.
        take();
        EXPECT_EQ(c.draw(device_, indices, vertices), result);
        char hr[16];
        // Eight digits with leading zeros, so S_OK becomes 00000000, the form used in the journal.
        std::snprintf(hr, sizeof hr, "%08lx", static_cast<unsigned long>(result));
        char after[96];
        std::snprintf(after, sizeof after, c.after.c_str(), hr);
        // The states open as icons, fonts, scope and close in reverse, so the inner draw and
        // everything around it happen while all three are held.
        Entries expected = {"hud:icons+", "hud:fonts+", "hud:scope+", c.before, c.capture,
                            c.inner};
        if (recording) {
          char end[48];
          // "capture:begin(" is 14 characters long, so this picks the call number after it:
          // capture:begin(3;... leads to capture:end(3,...). It takes one character, so a call
          // number of two digits would be cut short.
          std::snprintf(end, sizeof end, "capture:end(%s,%s)", c.capture.substr(14, 1).c_str(),
                        hr);
          expected.push_back(end);
        }
        // The soft shadow step runs after a failed draw too and is told the outcome, so a failure
        // must not skip it.
        expected.push_back(FAILED(result) ? "hud:draw_soft_shadow(failed)"
                                          : "hud:draw_soft_shadow(ok)");
        // after_draw comes before the states close, also on failure, so no outcome leaves them
        // open.
        expected.insert(expected.end(), {after, "hud:scope-", "hud:fonts-", "hud:icons-"});
        EXPECT_EQ(take(), expected);
      }
    }
  }
}

TEST_F(DeviceProxyHubTest, ScenesAndClearsAreCapturedAndScenesMarkTheCompositor) {
  ASSERT_NO_FATAL_FAILURE(create_device());
  take();
  service_script().capture_records = true;
  EXPECT_EQ(device_->BeginScene(), S_OK);
  EXPECT_EQ(device_->Clear(2, nullptr, D3DCLEAR_TARGET, 0x11223344, 1.0f, 5), S_OK);
  EXPECT_EQ(device_->EndScene(), S_OK);
  // on_begin_scene comes before the inner call, but the begun and ended marks come after it, once
  // the result is known. The Clear entry holds the rectangle count 2, the flag value 1, the colour
  // 0x11223344 in decimal and the stencil 5; the depth of 1.0 is not in it.
  const Entries expected = {
      "compositor:on_begin_scene",
      "capture:begin(0;0,0,0,0;caller)",
      "device:BeginScene",
      "capture:end(0,00000000)",
      "compositor:mark_scene_begun",
      "capture:begin(2;2,1,287454020,5;caller)",
      "device:Clear",
      "capture:end(2,00000000)",
      "capture:begin(1;0,0,0,0;caller)",
      "device:EndScene",
      "capture:end(1,00000000)",
      "compositor:mark_scene_ended",
  };
  EXPECT_EQ(take(), expected);
}

TEST_F(DeviceProxyHubTest, OnlyScenesThatOpenAndCloseOnTheCompositorsThreadMarkIt) {
  ASSERT_NO_FATAL_FAILURE(create_device());
  // Searching backwards from position 0 can match only at the start of the entry, so this is a
  // prefix test that counts both mark_scene_begun and mark_scene_ended. It empties the journal, so
  // each count covers the calls since the last.
  auto marks = [&] {
    const Entries entries = take();
    return std::count_if(entries.begin(), entries.end(), [](const std::string& entry) {
      return entry.rfind("compositor:mark_scene", 0) == 0;
    });
  };
  take();
  inner_device_.results["BeginScene"] = D3DERR_INVALIDCALL;
  inner_device_.results["EndScene"] = D3DERR_INVALIDCALL;
  EXPECT_EQ(device_->BeginScene(), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->EndScene(), D3DERR_INVALIDCALL);
  EXPECT_EQ(marks(), 0) << "failed scene calls";

  // Without the forced failures, the other thread is the only reason left for the marks to be
  // missing.
  inner_device_.results.clear();
  std::thread other([&] {
    EXPECT_EQ(device_->BeginScene(), S_OK);
    EXPECT_EQ(device_->EndScene(), S_OK);
  });
  // The journal is a plain vector with no lock, so it may be read only after the thread has
  // finished.
  other.join();
  EXPECT_EQ(marks(), 0) << "another thread's scene";
}

TEST_F(DeviceProxyHubTest, ResetTearsDownThenReinstallsOnlyOnSuccess) {
  ASSERT_NO_FATAL_FAILURE(create_device());
  take();
  D3DPRESENT_PARAMETERS parameters{};
  parameters.Windowed = TRUE;
  ASSERT_EQ(device_->Reset(&parameters), S_OK);
  Entries journal = take();
  // The capture is told of the reset right after menu pacing stops, and the compositor's resources
  // go last; all of this precedes the inner Reset.
  const Entries before_inner = {
      "fix:reset_menu_pacing", "capture:on_reset",        "hud:reset_font_atlases",
      "hud:reset_hud_state",   "hud:reset_hud_icons",     "compositor:reset_device_resources",
  };
  // Guards the iterator arithmetic below: 6 teardown entries, at least one for the inner Reset and
  // 11 fixes make 18, and a shorter journal would put the ranges out of bounds.
  ASSERT_GE(journal.size(), before_inner.size() + 1 + kInstalledFixes.size());
  EXPECT_EQ(Entries(journal.begin(), journal.begin() + 6), before_inner);
  EXPECT_EQ(Entries(journal.end() - static_cast<std::ptrdiff_t>(kInstalledFixes.size()),
                    journal.end()),
            kInstalledFixes);

  inner_device_.results["Reset"] = D3DERR_DEVICELOST;
  EXPECT_EQ(device_->Reset(&parameters), D3DERR_DEVICELOST);
  journal = take();
  // The first installer stands for the whole list. The teardown has already happened by then, so
  // after a failed Reset the fixes stay off until a later one succeeds.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "fix:install_menu_pacing"), 0)
      << "the fixes wait for a Reset that works";
  const std::string text = log();
  // This is the value of D3DERR_DEVICELOST, the result forced above.
  const size_t found = text.find("Device Reset result=0x88760868");
  ASSERT_NE(found, std::string::npos) << text;
  // If the entry is on the first line, rfind returns npos, and adding 1 wraps it to 0, the start
  // of the text.
  const size_t line_start = text.rfind('\n', found) + 1;
  EXPECT_NE(text.substr(line_start, found - line_start).find("[ERROR]"), std::string::npos)
      << text;
}

TEST_F(DeviceProxyHubTest, LastReleaseTearsDownBeforeTheInnerDeviceGoes) {
  ASSERT_NO_FATAL_FAILURE(create_device());
  take();
  // Brings the proxy to two references, so the next Release returns 1 and must leave the journal
  // empty.
  device_->AddRef();
  EXPECT_EQ(device_->Release(), 1u);
  EXPECT_TRUE(take().empty()) << "only the last reference tears down";
  EXPECT_EQ(device_->Release(), 0u);
  device_ = nullptr;
  // Device-bound state goes while the inner device still exists. The compositor object is released
  // only after the inner device's final release, and the capture is destroyed last.
  const Entries expected = joined({kDeviceBoundReset,
                                   {"capture:on_release", "device:final-release",
                                    "compositor:release", "capture:destroyed"}});
  EXPECT_EQ(take(), expected);
  // The device's own hold on the factory is gone; the one reference left is the one behind
  // factory_, which TearDown releases.
  EXPECT_EQ(inner_factory_.references, 1u) << "the game still holds the factory";
}

TEST_F(DeviceProxyHubTest, DeletedShadersAreForgottenByTheCapture) {
  ASSERT_NO_FATAL_FAILURE(create_device());
  take();
  DWORD pixel = 0;
  DWORD vertex = 0;
  const DWORD code[2] = {0xFFFF0101, 0x0000FFFF};
  EXPECT_EQ(device_->CreatePixelShader(code, &pixel), S_OK);
  EXPECT_EQ(device_->CreateVertexShader(nullptr, code, &vertex, 0), S_OK);
  // The handles are asserted because the expected entries spell them out: forget(1,1) for the
  // pixel shader and forget(2,0) for the vertex shader, where the second number tells the two
  // kinds apart.
  ASSERT_EQ(pixel, 1u);
  ASSERT_EQ(vertex, 2u);
  EXPECT_EQ(device_->DeletePixelShader(pixel), S_OK);
  EXPECT_EQ(device_->DeleteVertexShader(vertex), S_OK);
  // Failures forget nothing, and a creation without a handle has none to forget.
  inner_device_.results["DeleteVertexShader"] = D3DERR_INVALIDCALL;
  inner_device_.results["CreatePixelShader"] = D3DERR_INVALIDCALL;
  EXPECT_EQ(device_->DeleteVertexShader(vertex), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->CreatePixelShader(code, &pixel), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->CreateVertexShader(nullptr, code, nullptr, 0), S_OK);
  // A successful creation also forgets its new handle, so nothing noted earlier under the same
  // number is taken for the new shader. The last three device entries have no forget after them:
  // two calls failed, and the third had no place to return a handle.
  const Entries expected = {
      "device:CreatePixelShader",  "capture:forget(1,1)",       "device:CreateVertexShader",
      "capture:forget(2,0)",       "device:DeletePixelShader",  "capture:forget(1,1)",
      "device:DeleteVertexShader", "capture:forget(2,0)",       "device:DeleteVertexShader",
      "device:CreatePixelShader",  "device:CreateVertexShader",
  };
  EXPECT_EQ(take(), expected);
}

// In the game's process the world aspect is installed for the back buffer,
// and the first validated level-camera correction starts one capture.
TEST_F(DeviceProxyHubTest, DISABLED_InGameWorldAspectAndAutomaticCapture) {
  // Holds only when the program runs under the game's file name, which the parent test arranges;
  // the checks after it confirm that the ini beside the program was read.
  ASSERT_TRUE(is_game_host_process());
  load_bootstrap_configuration(GetModuleHandleW(nullptr));
  ASSERT_TRUE(world_aspect_enabled());
  ASSERT_TRUE(trace_on_create_enabled());
  // Points the log at the scratch folder again after the configuration is loaded, because log()
  // reads it from there.
  configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                    (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str());
  ASSERT_NO_FATAL_FAILURE(create_device());
  Entries journal = take();
  // The world aspect comes after all the other fixes and uses the same 640x480 size.
  EXPECT_EQ(journal.back(), "fix:install_world_ratio(640,480,1)");

  // Presents one frame and counts the capture requests in it, so each call below is one step of
  // the sequence.
  auto requests = [&] {
    EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
    const Entries entries = take();
    return std::count(entries.begin(), entries.end(), "capture:request");
  };
  EXPECT_EQ(requests(), 0) << "no correction yet";
  service_script().camera_corrections = 1;
  // The script refuses the capture, so the request is made but not used up: the next frame asks
  // again. Once one is accepted, later frames stop asking even though the correction count is
  // still 1.
  service_script().capture_request_starts = false;
  EXPECT_EQ(requests(), 1) << "a capture already running";
  service_script().capture_request_starts = true;
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(requests(), 0) << "once per device";
  EXPECT_NE(log().find("[INFO] Automatic render capture after first level-camera correction"),
            std::string::npos)
      << log();
}

TEST(DeviceProxyHubInGame, WorldAspectAndAutomaticCapture) {
  testing::ScratchFolder game;
  // The ini must be in place before the child starts, because the child loads it from the folder
  // of its own executable and asserts that both switches are on.
  testing::write_file(game / "VORLA.ini",
                      "[Diagnostics]\r\nTraceOnCreate=1\r\n[Visuals]\r\nWorldAspect=1\r\n");
  const auto result = testing::run_test_in_child(
      "DeviceProxyHubTest.DISABLED_InGameWorldAspectAndAutomaticCapture",
      game / "maxpayne2.exe");
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

}  // namespace
}  // namespace vorla
