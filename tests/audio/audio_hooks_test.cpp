// The hooks over stand-ins of the game's EAX library, sound module and audio
// module (built into the fixture game folder). Installation is final for a
// process, so each case runs in a child process of its own.

#include "runtime/audio/audio_hooks.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <memory>
#include <string>

#include "runtime/audio/audio_handles.h"
#include "runtime/audio/audio_shared_state.h"
#include "tests/audio/audio_engine_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures/game_modules.h"

namespace vorla::audio {
namespace {

using testing::AudioLog;
using vorla::testing::fixture_game_file;

using CreateDeviceFn = HRESULT (*)(GUID*, IDirectSound**, IUnknown*);
using ApplySettingsFn = void (*)(bool);

// The game's modules as the game loads them: the EAX library first, so that
// the sound module's import of it binds to this copy.
class GameAudioModules {
 public:
  GameAudioModules() {
    for (const char* name : {"eax.dll", "sndmfc.dll", "X_AudioMFC.dll"}) {
      HMODULE module = LoadLibraryExW(fixture_game_file(name).wstring().c_str(), nullptr,
                                      LOAD_WITH_ALTERED_SEARCH_PATH);
      EXPECT_NE(module, nullptr) << name << " error " << GetLastError();
    }
    HMODULE sound = GetModuleHandleW(L"sndmfc.dll");
    create_ = reinterpret_cast<CreateDeviceFn>(reinterpret_cast<void*>(GetProcAddress(sound, "sndmfc_create_device")));
    last_eax_ = reinterpret_cast<int*>(GetProcAddress(sound, "sndmfc_last_eax"));
    apply_ = reinterpret_cast<ApplySettingsFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"X_AudioMFC.dll"), "x_audio_apply_settings")));
  }

  // Creates the game's device through the sound module; true when it is the
  // software device (which runs one engine while it lives).
  bool create_is_software(IUnknown* outer = nullptr) {
    IDirectSound* device = nullptr;
    EXPECT_EQ(create_(nullptr, &device, outer), S_OK);
    EXPECT_NE(device, nullptr);
    const bool software = audio_engine_count.load() == 1;
    if (device != nullptr) device->Release();
    return software;
  }
  void apply_settings(bool eax) { apply_(eax); }
  int last_eax() const { return *last_eax_; }

 private:
  CreateDeviceFn create_ = nullptr;
  ApplySettingsFn apply_ = nullptr;
  int* last_eax_ = nullptr;
};

void run_child(const char* name) {
  const vorla::testing::ChildResult child = vorla::testing::run_test_in_child(std::string("AudioHooksChild.") + name);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(AudioHooksChild, DISABLED_WaitsForTheSoundModulesThenHandsOutTheSoftwareDevice) {
  const ComApartment apartment;
  AudioLog log;
  install_audio_hooks();
  EXPECT_EQ(log.count("[DEBUG] Audio: waiting for sndmfc/EAX imports"), 1u) << log.text();
  GameAudioModules game;
  install_audio_hooks();
  install_audio_hooks();
  EXPECT_EQ(log.count("Audio: EAXDirectSoundCreate import hook installed; original DLL unchanged; "
                      "native EAX preferred"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("Audio: game EAX settings imports hooked=1; property submission also gates "
                      "environmental sends"),
            1u);
  EXPECT_TRUE(game.create_is_software()) << log.text();
  EXPECT_EQ(log.count("endpoint=default"), 1u);

  // An aggregating caller keeps the native device.
  EXPECT_FALSE(game.create_is_software(reinterpret_cast<IUnknown*>(&game)));
  EXPECT_EQ(log.count("Audio: preserving native audio device; aggregation=1 game_EAX=1"), 1u) << log.text();

  // The game's EAX switch passes through the hook to the game's own setter.
  game.apply_settings(false);
  EXPECT_EQ(game.last_eax(), 0);
  EXPECT_EQ(game_eax_enabled(), 0u);
  EXPECT_EQ(log.count("Audio: game EAX toggle=0 voices=32 rate=44100 speakers=2"), 1u) << log.text();
  EXPECT_FALSE(game.create_is_software());
  EXPECT_EQ(log.count("Audio: preserving native audio device; aggregation=0 game_EAX=0"), 1u);
  game.apply_settings(true);
  EXPECT_EQ(game.last_eax(), 1);
  EXPECT_TRUE(game.create_is_software());
}

TEST(AudioHooks, WaitsForTheSoundModulesThenHandsOutTheSoftwareDevice) {
  run_child("DISABLED_WaitsForTheSoundModulesThenHandsOutTheSoftwareDevice");
}

TEST(AudioHooksChild, DISABLED_DisabledInTheSettingsHooksNothing) {
  const ComApartment apartment;
  AudioLog log("[Audio]\r\nSoftwareEAX=0\r\n");
  GameAudioModules game;
  install_audio_hooks();
  install_audio_hooks();
  EXPECT_EQ(log.count("[INFO] Audio: software EAX disabled in VORLA.ini"), 1u) << log.text();
  EXPECT_EQ(log.count("import hook"), 0u);
  EXPECT_FALSE(game.create_is_software());
  game.apply_settings(false);
  EXPECT_EQ(game.last_eax(), 0);
  EXPECT_EQ(log.count("Audio: game EAX toggle"), 0u);
}

TEST(AudioHooks, DisabledInTheSettingsHooksNothing) { run_child("DISABLED_DisabledInTheSettingsHooksNothing"); }

}  // namespace
}  // namespace vorla::audio
