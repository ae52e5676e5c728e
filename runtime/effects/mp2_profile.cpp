// The render profile's configuration, its world-target test, the scene's
// start and end, the ambient occlusion request, frame bookkeeping with the
// F8 capture, and the recognition of the game's world vertex shaders.

#include "runtime/effects/mp2_profile.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <new>
#include <span>
#include <string>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#if defined(VORLA_TEST_SEAMS)
#include "runtime/effects/mp2_profile_testing.h"
#endif

namespace vorla::games::mp2 {
namespace {

// Keeps the record of one scene at a time and decides when ambient occlusion is composed from it.
// A clear starts the record, the draws fill it, and apply_gtao is reached either from the end of
// the world camera's scope or from the end of the scene, with `attempted` keeping it to one call
// per record. A render target change or a present drops both the record and the tracked camera, so
// nothing qualifies again before a full-target clear. Beside this, vertex programs are matched
// against a digest table, and F8 arms short captures at present time.
constexpr VertexShaderDigest kWorldVertexShaders[] = {
    {117, 0x589321F7536B9017ull},
    {115, 0xC4B05332B464FE4Bull},
};
static_assert(std::size(kWorldVertexShaders) == 2);

constexpr CrosshairDigest kCrosshairs[] = {
    {"Crosshair_Cross_Red", 0x87272E91F13A1011ull},
    {"Crosshair_Cross_White", 0xAE4559767FE37BC9ull},
    {"Crosshair_Cross_Yellow", 0x64E61E438E2C85C1ull},
    {"Crosshair_Large_Dot_Red", 0xA313E77CC1000BDEull},
    {"Crosshair_Large_Dot_White", 0xBFECDCBBDE0EF3E6ull},
    {"Crosshair_Large_Dot_Yellow", 0x91F8DEE7023704AEull},
    {"Crosshair_Small_Dot_Red", 0x33993E7063F55FD0ull},
    {"Crosshair_Small_Dot_White", 0xD2CCB67944FCCB2Cull},
    {"Crosshair_Small_Dot_Yellow", 0x8CEFF04BDF36BBA8ull},
};
static_assert(std::size(kCrosshairs) == 9);
static_assert(std::size(kCrosshairs) <= kCrosshairRowLimit, "one logged bit per row");

std::span<const VertexShaderDigest> g_vertex_shaders{kWorldVertexShaders};
std::span<const CrosshairDigest> g_crosshairs{kCrosshairs};

constexpr vk::ShaderClassification kWorldVertexShader{1, 0, 1, 8};
constexpr uint32_t kModeCharacters = 32;
constexpr int kF8 = 0x77;
constexpr uint32_t kCaptureLimit = 16;
constexpr uint32_t kCaptureFrames = 3;
// A scene of fewer accepted world draws is not composed.
constexpr uint32_t kLeastWorldDraws = 4;

// The loop stops where either string ends or a character differs, and equality needs both to end
// at the same index. "Over" against "Overlay" stops at 4 with 'l' still to come, so it is false.
bool equals_ignoring_case(const std::wstring& text, const wchar_t* word) {
  size_t i = 0;
  for (; i < text.size() && word[i] != L'\0'; ++i) {
    if (std::towlower(text[i]) != std::towlower(word[i])) return false;
  }
  return i == text.size() && word[i] == L'\0';
}

bool setting_on(const wchar_t* section, const wchar_t* key) { return read_setting_int(section, key, 0) != 0; }

// Whether the diagnostic hotkeys are on for the `Mode` of [Diagnostics].
bool diagnostic_hotkeys_enabled() {
  std::wstring mode = read_setting_string(L"Diagnostics", L"Mode", L"");
  if (mode.size() > kModeCharacters) mode.resize(kModeCharacters);
  const bool render_trace = setting_on(L"Diagnostics", L"RenderTrace");
  if (equals_ignoring_case(mode, L"Overlay") || equals_ignoring_case(mode, L"Diagnostics")) return render_trace;
  if (equals_ignoring_case(mode, L"None")) return false;
  if (!mode.empty()) {
    log_message(LogLevel::Error, "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys");
    return false;
  }
  // An empty mode falls back to the separate switches, yet RenderTrace remains required:
  // ScriptTrace set to 1 on its own still gives false.
  const bool any_diagnostics = setting_on(L"Diagnostics", L"Overlay") || render_trace ||
                               setting_on(L"Diagnostics", L"ScriptTrace") ||
                               setting_on(L"Audio", L"DiagnosticCapture");
  return any_diagnostics && render_trace;
}

}  // namespace

std::span<const CrosshairDigest> crosshair_digests() { return g_crosshairs; }

#if defined(VORLA_TEST_SEAMS)
void set_vertex_shader_digests_for_testing(const VertexShaderDigest* rows, size_t count) {
  g_vertex_shaders = rows != nullptr ? std::span<const VertexShaderDigest>(rows, count)
                                     : std::span<const VertexShaderDigest>(kWorldVertexShaders);
}

void set_crosshair_digests_for_testing(const CrosshairDigest* rows, size_t count) {
  // A longer table is cut rather than refused: 40 rows become the first 32, which keeps the
  // one-bit-per-row shift in crosshair in range.
  if (count > kCrosshairRowLimit) count = kCrosshairRowLimit;
  g_crosshairs =
      rows != nullptr ? std::span<const CrosshairDigest>(rows, count) : std::span<const CrosshairDigest>(kCrosshairs);
}
#endif

void Profile::configure(launcher::GtaoSettings& settings) {
  settings_ = settings;
  try {
    hotkeys_enabled_ = diagnostic_hotkeys_enabled();
  } catch (const std::bad_alloc&) {
    // Reading the mode needs a string; without memory the hotkeys stay off.
    hotkeys_enabled_ = false;
  }
}

vk::ShaderClassification Profile::classify_vertex_shader(const shader::DecodedShaderProgram& function) {
  ShaderDigest digest;
  if (!vertex_program_digest(function, digest)) return vk::kUnclassifiedVertexShader;
  for (const VertexShaderDigest& known : g_vertex_shaders) {
    if (known.tokens == digest.tokens && known.digest == digest.digest) return kWorldVertexShader;
  }
  return vk::kUnclassifiedVertexShader;
}

bool Profile::targets_valid(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge) {
  if (snapshot.presentation == nullptr) return false;
  const uint32_t width = snapshot.target_width;
  const uint32_t height = snapshot.target_height;
  const uint32_t back_width = snapshot.presentation->BackBufferWidth;
  const uint32_t back_height = snapshot.presentation->BackBufferHeight;
  if (width == 0 || height == 0 || back_width == 0 || back_height == 0) return false;
  const bool back_buffer_sized = width == back_width && height == back_height;
  if (!back_buffer_sized && !(fits_power_of_two_extent(width, back_width) &&
                              fits_power_of_two_extent(height, back_height))) {
    return false;
  }
  return bridge.depth_target_matches_color();
}

void Profile::reset_scene_record() { scene_ = SceneRecord{}; }

void Profile::forget_camera() {
  // The old matrix stays in camera_, but apply_gtao passes null while the flag is false, and a
  // draw count of 0 makes track_camera overwrite it with the next view.
  camera_valid_ = false;
  camera_draws_ = 0;
}

void Profile::on_clear(float depth, uint8_t full_target) {
  // The reset has to come first, since it would put `cleared` back to 0 and the depth back to 1. A
  // clear that passes 0 for full_target also ends the old record, and the new one cannot qualify.
  reset_scene_record();
  scene_.cleared = full_target;
  scene_.clear_depth = depth;
  forget_camera();
}

void Profile::on_set_render_target() {
  reset_scene_record();
  forget_camera();
}

bool Profile::scene_qualifies() const {
  return scene_.attempted == 0 && scene_.cleared != 0 && scene_.rejected == 0 &&
         scene_.opaque_draws >= kLeastWorldDraws;
}

// The first draw outside the world camera after draws inside it: the world
// is finished, so it is composed now, before that draw is recorded over it.
// From here the scene is decided: later draws are neither counted nor
// composed.
void Profile::end_world_scope(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge) {
  // A scene that does not qualify yet is left undecided. With three opaque draws so far it can
  // still gather a fourth and be composed at a later scope end or at EndScene.
  if (!scene_qualifies()) return;
  scene_.attempted = 1;
  scene_.composed_at_scope_end = 1;
  apply_gtao(snapshot, bridge, "world scope end");
}

void Profile::on_end_scene(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge) {
  if (!targets_valid(snapshot, bridge)) return;
  // A scene composed at scope end is finished and must not be counted as skipped. `attempted`
  // stays 1 after the flag is dropped, so nothing composes it again.
  if (scene_.composed_at_scope_end != 0) {
    scene_.composed_at_scope_end = 0;
    return;
  }
  if (scene_.attempted == 0 && scene_.opaque_draws != 0) {
    // Read before `attempted` is set, because scene_qualifies demands that it is still 0 and would
    // otherwise refuse every scene.
    const bool qualifies = scene_qualifies();
    scene_.attempted = 1;
    if (qualifies) {
      apply_gtao(snapshot, bridge, "EndScene");
      return;
    }
  }
  if (scene_.opaque_draws == 0) return;
  ++skipped_scenes_;
  // The first eight skips are all logged, later ones only in frames divisible by 120: a ninth skip
  // in frame 121 is silent, in frame 240 it is logged.
  if (skipped_scenes_ > 8 && frame_ % 120 != 0) return;
  log_message(LogLevel::Info,
              "MP2 GTAO scene skipped: frame=%llu skipped=%llu reasons=%u projection=1 programmable=2 "
              "colored_fog=4 cleared=%u attempted=%u opaque=%u camera_draws=%u camera_valid=%u",
              static_cast<unsigned long long>(frame_), static_cast<unsigned long long>(skipped_scenes_),
              scene_.reasons, static_cast<unsigned>(scene_.cleared), static_cast<unsigned>(scene_.attempted),
              scene_.opaque_draws, camera_draws_, camera_valid_ ? 1u : 0u);
}

void Profile::apply_gtao(const vk::DrawSnapshot& snapshot, vk::EffectBridge& bridge, const char* point) {
  ir::AmbientOcclusionFrame params;
  params.width = scene_.reference_viewport[2];
  params.height = scene_.reference_viewport[3];
  std::copy(scene_.reference_projection.begin(), scene_.reference_projection.end(), params.projection);
  params.depth_near = scene_.reference_min_z;
  params.depth_far = scene_.reference_max_z;
  params.frame_flags[0] = capture_frames_left_ != 0 ? 1 : 0;
  // The view matrix goes along only while the tracked draws agree on it, otherwise null. The
  // 64-bit frame number is split into low and high halves, so 0x100000002 goes as 2 and 1. A
  // refusal is only logged; the callers have already set `attempted`, so the scene is not tried
  // again.
  const bool applied =
      bridge.apply_ambient_occlusion(params, scene_.clear_depth, camera_valid_ ? camera_.data() : nullptr,
                                     static_cast<uint32_t>(frame_), static_cast<uint32_t>(frame_ >> 32));
  if (!logged_frame()) return;
  log_message(LogLevel::Info,
              "MP2 GTAO %s: frame=%llu opaque=%u interleaved=%u nonopaque=%u color=%llu depth=%llu "
              "applied=%u target=%ux%u output=%ux%u",
              point, static_cast<unsigned long long>(frame_), scene_.opaque_draws, scene_.interleaved_draws,
              scene_.nonopaque_draws, static_cast<unsigned long long>(bridge.color_target_identity()),
              static_cast<unsigned long long>(bridge.depth_target_identity()), applied ? 1u : 0u,
              snapshot.target_width, snapshot.target_height,
              static_cast<unsigned>(snapshot.presentation->BackBufferWidth),
              static_cast<unsigned>(snapshot.presentation->BackBufferHeight));
}

bool Profile::f8_counted() const {
  const HWND foreground = GetForegroundWindow();
  // window_ is set by before_draw, so F8 does not count until a draw has supplied the device
  // window.
  if (foreground == nullptr || window_ == nullptr) return false;
  DWORD process = 0;
  GetWindowThreadProcessId(foreground, &process);
  if (process != GetCurrentProcessId()) return false;
  if (foreground != window_ && foreground != GetAncestor(window_, GA_ROOT)) return false;
  return (static_cast<uint16_t>(GetAsyncKeyState(kF8)) & 0x8000u) != 0;
}

void Profile::on_present() {
  ++frame_;
  reset_scene_record();
  forget_camera();
  // The countdown runs before arming, so a capture armed in this present covers three whole
  // frames: they run with 3, 2 and 1 left, and the present after the third brings it to 0.
  if (capture_frames_left_ != 0) --capture_frames_left_;
  if (!hotkeys_enabled_) return;
  const bool down = f8_counted();
  // Only the change from up to down arms, so holding F8 costs one capture. A new press during a
  // capture sets it back to three frames and uses up another of the sixteen.
  if (down && !f8_down_ && captures_ < kCaptureLimit) {
    ++captures_;
    capture_frames_left_ = kCaptureFrames;
    log_message(LogLevel::Info, "MP2 GTAO temporal capture armed: capture=%u frames=3 limit=16", captures_);
  }
  f8_down_ = down;
}

}  // namespace vorla::games::mp2
