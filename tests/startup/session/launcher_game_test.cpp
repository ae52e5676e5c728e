// The launcher end to end, tried as a new user would: the stand-in game with
// the real bootstrap and runtime, `[Launcher]` on, the Vulkan back end
// allowed on the CPU device and the game's video settings key in the
// prefix. The game shows its startup dialog after Direct3DCreate8, as the
// game does; the settings window is driven from this process with clicks at
// its design coordinates and read back from the screen. The cases show
// windows and take the foreground, so the program runs on a seat of its own.

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "runtime/launcher/startup/host_layout.h"
#include "tests/startup/session/game_install.h"
#include "tests/support/client_capture.h"
#include "tests/support/desktop.h"
#include "tests/support/reference_pictures.h"

namespace vorla::startup {
namespace {

using launcher::startup::host::host_scale;
using launcher::startup::host::to_pixels;
using testing::GameProcess;
using testing::GameRun;
using vorla::testing::ScratchFolder;

constexpr char kSettings[] =
    "[Launcher]\r\nEnabled=1\r\n"
    "[Renderer]\r\nBackend=Vulkan\r\n"
    "[Vulkan]\r\nAllowCpuDevice=1\r\n"
    "[Diagnostics]\r\nLogLevel=3\r\n";
constexpr wchar_t kVideoSettings[] = L"Software\\Remedy Entertainment\\Max Payne 2\\Video Settings";
constexpr wchar_t kGameKey[] = L"Software\\Remedy Entertainment";
constexpr char kFirstResult[] =
    "Launcher startup catalog: SDK=220 generation=1 Native=1 Vulkan=1 selected=Vulkan factory=1";
// Written when the game's dialog is imported into the running configuration.
constexpr char kDialogImported[] = "Launcher: native Hardware T&L registry value=4 status=0";

// Polls until `done` holds; false when it did not within `seconds`.
bool eventually(const std::function<bool()>& done, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

// The game's video settings key as the game's installer leaves it, in this
// seat's prefix, Software T&L chosen. The runtime reads the real key; one
// this test made is removed after it, one found there is left.
class GameVideoSettings {
 public:
  GameVideoSettings() {
    HKEY existing = nullptr;
    created_ = RegOpenKeyExW(HKEY_CURRENT_USER, kGameKey, 0, KEY_READ, &existing) != ERROR_SUCCESS;
    if (!created_) RegCloseKey(existing);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kVideoSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      ADD_FAILURE() << "the game's key could not be made";
      return;
    }
    const DWORD software = 2;
    EXPECT_EQ(RegSetValueExW(key, L"HW Acceleration Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&software),
                             sizeof software),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ~GameVideoSettings() {
    if (created_) RegDeleteTreeW(HKEY_CURRENT_USER, kGameKey);
  }
  GameVideoSettings(const GameVideoSettings&) = delete;
  GameVideoSettings& operator=(const GameVideoSettings&) = delete;

  DWORD acceleration_level() const {
    DWORD value = 0;
    DWORD size = sizeof value;
    RegGetValueW(HKEY_CURRENT_USER, kVideoSettings, L"HW Acceleration Level", RRF_RT_REG_DWORD, nullptr, &value,
                 &size);
    return value;
  }

 private:
  bool created_ = false;
};

std::wstring class_name(HWND window) {
  wchar_t name[128] = L"";
  GetClassNameW(window, name, 128);
  return name;
}

std::wstring window_title(HWND window) {
  wchar_t title[128] = L"";
  GetWindowTextW(window, title, 128);
  return title;
}

// The first top-level window of process `process` that `wanted` accepts.
HWND find_window_of(DWORD process, const std::function<bool(HWND)>& wanted) {
  struct Search {
    DWORD process;
    const std::function<bool(HWND)>* wanted;
    HWND found;
  } search{process, &wanted, nullptr};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s.process || !(*s.wanted)(window)) return TRUE;
        s.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The game's settings window, named after its process and thread.
HWND settings_window(DWORD process) {
  const std::wstring prefix = L"VORLA.Launcher.CpuHost." + std::to_wstring(process) + L".";
  return find_window_of(process, [&](HWND window) {
    return class_name(window).rfind(prefix, 0) == 0 && IsWindowVisible(window);
  });
}

// The game's own startup dialog.
HWND game_dialog(DWORD process) {
  return find_window_of(process, [](HWND window) {
    return class_name(window) == L"#32770" && window_title(window) == L"Max Payne 2";
  });
}

// The client area as the screen shows it: the window belongs to another
// process, whose device contexts this one cannot paint into.
demo::Image capture_on_screen(HWND window) {
  vorla::testing::ClientCapture canvas(window);
  demo::Image out;
  if (!canvas.dc()) return out;
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  HDC screen = GetDC(nullptr);
  BitBlt(canvas.dc(), 0, 0, canvas.width(), canvas.height(), screen, origin.x, origin.y, SRCCOPY);
  ReleaseDC(nullptr, screen);
  GdiFlush();
  out.width = static_cast<uint32_t>(canvas.width());
  out.height = static_cast<uint32_t>(canvas.height());
  out.pixels.assign(canvas.pixels(), canvas.pixels() + size_t{out.width} * out.height);
  for (uint32_t& pixel : out.pixels) pixel |= 0xFF000000u;
  return out;
}

// The window once two captures a little apart agree (its animations ended);
// empty when it kept changing.
demo::Image settled_capture(HWND window) {
  demo::Image last = capture_on_screen(window);
  for (int attempt = 0; attempt < 50; ++attempt) {
    Sleep(200);
    demo::Image next = capture_on_screen(window);
    if (next.width != 0 && next.pixels == last.pixels) return next;
    last = std::move(next);
  }
  return {};
}

// Each channel within 16 of the reference's, except at most 0.5% of the
// pixels: the window draws its own texts, whose edges the font rasteriser
// may place a little differently.
::testing::AssertionResult matches_reference(const demo::Image& picture, const std::string& name) {
  return vorla::testing::matches_reference_picture(picture, "startup_references", name, {16, 0.005});
}

// Clicks in the settings window at design coordinates, as the user would.
class SettingsWindow {
 public:
  explicit SettingsWindow(HWND window) : window_(window) {}

  void click(int32_t x, int32_t y) const {
    RECT client{};
    GetClientRect(window_, &client);
    const float scale = host_scale(client.right, client.bottom).value_or(1.0f);
    const LPARAM at = MAKELPARAM(to_pixels(x, scale), to_pixels(y, scale));
    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, at);
  }
  // Row `row` of the page; a list opens below it.
  void open(int32_t row) const { click(700, 150 + 52 * row + 23); }
  // Item `item` of the list open below row `row`.
  void pick(int32_t row, int32_t item) const { click(700, 196 + 52 * row + 2 + 32 * item + 16); }
  void choose(int32_t row, int32_t item) const {
    open(row);
    pick(row, item);
  }
  // Chooses again, a few times, until `done` holds.
  bool choose_until(int32_t row, int32_t item, const std::function<bool()>& done) const {
    for (int attempt = 0; attempt < 10; ++attempt) {
      choose(row, item);
      if (eventually(done, 1)) return true;
      click(100, 20);  // closes a list left open
    }
    return false;
  }
  void play() const { click(850, 653); }
  void exit() const { click(652, 653); }

 private:
  HWND window_;
};

constexpr int32_t kApiRow = 0;
constexpr int32_t kResolutionRow = 2;

class LauncherGame : public ::testing::Test {
 protected:
  // The game running with its dialog joined to the launcher: the settings
  // window shown, the first result applied and the dialog imported.
  HWND start_until_dialog_imported() {
    game_ = std::make_unique<GameProcess>(folder_, kSettings, L"startup-dialog");
    HWND window = nullptr;
    EXPECT_TRUE(eventually([&] { return (window = settings_window(game_->id())) != nullptr || !game_->running(); }))
        << game_->log();
    EXPECT_TRUE(eventually([&] {
      const std::string log = game_->log();
      return (log.find(kFirstResult) != std::string::npos && log.find(kDialogImported) != std::string::npos) ||
             !game_->running();
    }))
        << game_->log();
    EXPECT_TRUE(game_->running()) << game_->finish().output << game_->log();
    return window;
  }

  ScratchFolder folder_;
  GameVideoSettings video_settings_;
  std::unique_ptr<GameProcess> game_;
};

TEST_F(LauncherGame, PlayInTheSettingsWindowStartsTheGameOnTheRendererChosenThere) {
  HWND window = start_until_dialog_imported();
  ASSERT_NE(window, nullptr) << game_->log();

  // The game's dialog, shown after Direct3DCreate8, joined hidden.
  HWND dialog = game_dialog(game_->id());
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(IsWindowVisible(dialog));
  EXPECT_EQ(video_settings_.acceleration_level(), 4u) << "Hardware T&L chosen in the game's dialog";

  // The window after the first result: Vulkan on the Xvfb display, the
  // game's rows below; then its renderer list open, both renderers usable.
  vorla::testing::bring_to_front(window);
  EXPECT_TRUE(matches_reference(settled_capture(window), "launcher_after_discovery"));
  const SettingsWindow settings(window);
  settings.open(kApiRow);
  EXPECT_TRUE(matches_reference(settled_capture(window), "launcher_renderer_list"));

  settings.pick(kApiRow, 1);  // the system's Direct3D 8
  EXPECT_TRUE(eventually([&] {
    return game_->log().find("Launcher graphics request saved: serial=2 backend=0") != std::string::npos;
  })) << game_->log();
  EXPECT_TRUE(eventually([&] {
    return game_->log().find("Launcher startup catalog: SDK=220 generation=2 Native=1 Vulkan=1 selected=Native") !=
           std::string::npos;
  })) << game_->log();
  // A row of the game's own dialog, mirrored: its first mode. The window
  // may still show the rows of the check, disabled, until the owner's next
  // step publishes the result; the user then clicks again.
  EXPECT_TRUE(settings.choose_until(kResolutionRow, 0, [&] {
    return SendDlgItemMessageW(dialog, 1002, CB_GETCURSEL, 0, 0) == 0;
  }));

  EXPECT_FALSE(IsWindowVisible(dialog)) << "the game's dialog stays hidden";

  settings.play();
  const GameRun run = game_->finish();
  EXPECT_EQ(run.exit_code, 0u) << run.output << run.log;
  EXPECT_NE(run.output.find("factory=1 adapters=1 dialog=1 adapter=0 mode=0 acceleration=1 device=00000000"),
            std::string::npos)
      << run.output << run.log;
  EXPECT_NE(run.log.find("Modern launcher: Play forwarded to native launcher"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Imported startup factory CreateDevice: generation=2 adapter=0 Native=1 result=00000000"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(run.log.find("Vulkan backbuffer surfaces ready"), std::string::npos) << run.log;
}

TEST_F(LauncherGame, ExitInTheSettingsWindowEndsTheGameWithoutADevice) {
  HWND window = start_until_dialog_imported();
  ASSERT_NE(window, nullptr) << game_->log();
  SettingsWindow(window).exit();
  const GameRun run = game_->finish();
  EXPECT_EQ(run.exit_code, 0u) << run.output << run.log;
  // The launcher answered the game's dialog with its Exit.
  EXPECT_NE(run.output.find("factory=1 adapters=1 dialog=2"), std::string::npos) << run.output << run.log;
  EXPECT_NE(run.log.find("Launcher CPU configuration retiring: epoch=1 play_forwarded=0"), std::string::npos)
      << run.log;
  EXPECT_EQ(run.output.find("device="), std::string::npos) << run.output;
  EXPECT_EQ(run.log.find("CreateDevice"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace vorla::startup
