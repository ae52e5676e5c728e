// Journaling versions of every service the device proxy calls. Linked ahead
// of the runtime's libraries, they take the place of the runtime's own; a
// service left out here would pull in the runtime's unit beside these and
// fail the link, so each unit is replaced whole.

#include "tests/entry/native/recording_services.h"

#include <cstdio>
#include <string>

#include "runtime/artwork/device/artwork_compositor.h"
#include "runtime/artwork/device/hud_draw_states.h"
#include "runtime/diagnostics/input_probe.h"
#include "runtime/diagnostics/render_capture.h"
#include "runtime/diagnostics/script_trace.h"
#include "runtime/fixes/game_fixes.h"

namespace vorla::testing {

// Replaces the services with bodies that append a line of text to a journal, usually with their
// arguments spelled out, and leave the Direct3D device alone. One static script, shared by all of
// them, holds the journal pointer and the few answers a test can choose; the other results are
// fixed. A test sets the script before it drives the proxy, then compares the journal's entries
// and their order. The entry texts are the contract with those tests, so a changed format breaks
// the comparisons.
ServiceScript& service_script() {
  static ServiceScript script;
  return script;
}

namespace {

// Without a journal the entry is dropped silently, while the services still return their scripted
// answers. The pointer is read on every call, so a test can set or clear it midway.
void note(const std::string& entry) {
  if (service_script().journal != nullptr) service_script().journal->push_back(entry);
}

// Joins values with commas and no spaces: {800, 600, 1} becomes "800,600,1", and an empty list
// gives an empty string. The comma test works because each number adds at least one character.
std::string numbers(std::initializer_list<unsigned long long> values) {
  std::string text;
  for (const unsigned long long value : values) {
    if (!text.empty()) text += ',';
    text += std::to_string(value);
  }
  return text;
}

// Addresses differ from run to run, so only the presence of a pointer is written; that keeps
// expected entries constant.
std::string pointer_text(const void* pointer) { return pointer == nullptr ? "null" : "data"; }

}  // namespace
}  // namespace vorla::testing

using vorla::testing::note;
using vorla::testing::numbers;

namespace vorla::fixes {

bool install_letterbox_removal() {
  note("fix:install_letterbox_removal");
  return false;
}
bool ensure_ragdoll_collisions() {
  note("fix:ensure_ragdoll_collisions");
  return false;
}
void ensure_ai_recovery() { note("fix:ensure_ai_recovery"); }
void ensure_character_step_lookahead() { note("fix:ensure_character_step_lookahead"); }
void install_game_keyboard() { note("fix:install_game_keyboard"); }
void ensure_raw_mouse() { note("fix:ensure_raw_mouse"); }
void set_desktop_cursor_fit(bool fitted, float aspect) {
  // Four fixed decimals make the ratio comparable as text: a fitted 16/9 gives
  // "fix:set_desktop_cursor_fit(1,1.7778)".
  char text[64];
  std::snprintf(text, sizeof text, "fix:set_desktop_cursor_fit(%d,%.4f)", fitted ? 1 : 0,
                static_cast<double>(aspect));
  note(text);
}
bool install_menu_pacing(IDirect3DDevice8*) {
  note("fix:install_menu_pacing");
  return true;
}
void end_menu_pacing_present() { note("fix:end_menu_pacing_present"); }
void reset_menu_pacing() { note("fix:reset_menu_pacing"); }
bool install_world_ratio(uint32_t width, uint32_t height, uint32_t enable) {
  note("fix:install_world_ratio(" + numbers({width, height, enable}) + ")");
  return true;
}
// Writes no entry, so reading the status does not show up in an expected journal. Every field is
// cleared first; only matched then takes the script's value.
void snapshot_world_ratio_status(WorldRatioStatus& status) {
  status = {};
  status.matched = vorla::testing::service_script().camera_corrections;
}
void update_animation_fix(HWND) { note("fix:update_animation_fix"); }
void log_ai_recovery_totals() { note("fix:log_ai_recovery_totals"); }
void log_character_step_counters() { note("fix:log_character_step_counters"); }
void log_letterbox_removal() { note("fix:log_letterbox_removal"); }
void log_ragdoll_collision_stats() { note("fix:log_ragdoll_collision_stats"); }
void update_world_ratio_status() { note("fix:update_world_ratio_status"); }
// Leaves no entry either, and answers false for any pair of pointers.
bool is_game_keyboard_hooked(const void*, const void*) { return false; }

}  // namespace vorla::fixes

namespace vorla::artwork {

// Fills the members but notes nothing, unlike the RenderCapture constructor below, so a test sees
// the compositor only from its first noted call.
ArtworkCompositor::ArtworkCompositor(IDirect3DDevice8* device, bool enabled)
    : device_(device), owner_thread_(GetCurrentThreadId()), enabled_(enabled) {}
void ArtworkCompositor::before_draw(uint32_t type, uint32_t count, uint32_t vertices) {
  note("compositor:before_draw(" + numbers({type, count, vertices}) + ")");
}
void ArtworkCompositor::after_draw(HRESULT result, uint32_t type, uint32_t count,
                                   uint32_t vertices, uint32_t minimum_index, const void* data,
                                   uint32_t stride) {
  char hr[16];
  // The result is written as eight hex digits, so the exact code can be compared: S_OK is
  // 00000000, D3DERR_INVALIDCALL is 8876086c. The first two draw numbers after it are type and
  // count.
  std::snprintf(hr, sizeof hr, "%08lx", static_cast<unsigned long>(result));
  note(std::string("compositor:after_draw(") + hr + "," +
       numbers({type, count, vertices, minimum_index}) + "," +
       vorla::testing::pointer_text(data) + "," + std::to_string(stride) + ")");
}
void ArtworkCompositor::on_begin_scene() { note("compositor:on_begin_scene"); }
void ArtworkCompositor::mark_scene_begun() { note("compositor:mark_scene_begun"); }
void ArtworkCompositor::mark_scene_ended() { note("compositor:mark_scene_ended"); }
// The answer is false for full and partial frames alike; the entry alone tells them apart.
bool ArtworkCompositor::on_present(bool full_frame) {
  note(std::string("compositor:on_present(") + (full_frame ? "full" : "part") + ")");
  return false;
}
void ArtworkCompositor::reset_device_resources() { note("compositor:reset_device_resources"); }
void ArtworkCompositor::release() { note("compositor:release"); }

// The "+" and "-" entries of these three draw-state classes mark construction and destruction.
// Whatever is journaled between a pair happened while the object was alive, so a test can check
// that a draw falls inside it.
HudIconDrawBinding::HudIconDrawBinding(IDirect3DDevice8* device) : device_(device) {
  note("hud:icons+");
}
HudIconDrawBinding::~HudIconDrawBinding() { note("hud:icons-"); }
FontAtlasDrawState::FontAtlasDrawState(IDirect3DDevice8* device) : device_(device) {
  note("hud:fonts+");
}
FontAtlasDrawState::~FontAtlasDrawState() { note("hud:fonts-"); }
HudScopeDrawState::HudScopeDrawState(IDirect3DDevice8* device) : device_(device) {
  note("hud:scope+");
}
HudScopeDrawState::~HudScopeDrawState() { note("hud:scope-"); }
// Reduces the result to its success bit: S_FALSE counts as "ok" just like S_OK.
void HudScopeDrawState::draw_soft_shadow(HRESULT result) {
  note(std::string("hud:draw_soft_shadow(") + (SUCCEEDED(result) ? "ok" : "failed") + ")");
}
void end_hud_frame() { note("hud:end_hud_frame"); }
void reset_font_atlases() { note("hud:reset_font_atlases"); }
void reset_hud_state() { note("hud:reset_hud_state"); }
void reset_hud_icons() { note("hud:reset_hud_icons"); }
bool install_hud_aspect(uint32_t width, uint32_t height) {
  note("hud:install_hud_aspect(" + numbers({width, height}) + ")");
  return true;
}
bool install_remastered_fonts(IDirect3DDevice8*, uint32_t width, uint32_t height) {
  note("hud:install_remastered_fonts(" + numbers({width, height}) + ")");
  return true;
}
bool configure_remastered_hud(IDirect3DDevice8*) {
  note("hud:configure_remastered_hud");
  return true;
}

}  // namespace vorla::artwork

namespace vorla {

RenderCapture::RenderCapture(IDirect3DDevice8* device, HWND game_window)
    : device_(device), game_window_(game_window), owner_thread_(GetCurrentThreadId()) {
  note("capture:created");
}
// Noted so that a test can tell when the capture object goes, relative to the calls around it.
RenderCapture::~RenderCapture() { note("capture:destroyed"); }
// Writes kind, the first four values and whether a caller address was given, as in
// "capture:begin(2;4,0,1,0;caller)". The entry appears even when the script makes the function
// return false.
bool RenderCapture::begin_render_capture_event(RenderCaptureEvent& event, RenderCallKind kind,
                                               const void* caller,
                                               const RenderCallValues& values) {
  const auto& script = vorla::testing::service_script();
  note("capture:begin(" + numbers({static_cast<uint32_t>(kind)}) + ";" +
       numbers({values[0], values[1], values[2], values[3]}) + ";" +
       (caller != nullptr ? "caller" : "no caller") + ")");
  // Stored whatever the answer is, because end_render_capture_event prints it; a begin and its end
  // can then be matched by kind.
  event.kind = static_cast<uint32_t>(kind);
  return script.capture_records;
}
void RenderCapture::end_render_capture_event(RenderCaptureEvent& event, HRESULT result) {
  char text[64];
  // Kind in decimal, result in eight hex digits: kind 2 with S_OK gives "capture:end(2,00000000)".
  std::snprintf(text, sizeof text, "capture:end(%u,%08lx)", event.kind,
                static_cast<unsigned long>(result));
  note(text);
}
void RenderCapture::render_capture_on_present(HRESULT result) {
  note(std::string("capture:on_present(") + (SUCCEEDED(result) ? "ok" : "failed") + ")");
}
// The request is noted first, then the script decides whether it counts as started, so both
// outcomes leave the same entry.
bool RenderCapture::request_render_capture() {
  note("capture:request");
  return vorla::testing::service_script().capture_request_starts;
}
void RenderCapture::render_capture_on_reset() { note("capture:on_reset"); }
void RenderCapture::render_capture_on_release() { note("capture:on_release"); }
// The second number tells the shader types apart: handle 5 gives "capture:forget(5,1)" for a pixel
// shader and "capture:forget(5,0)" otherwise.
void RenderCapture::forget_captured_shader(DWORD handle, bool pixel) {
  note("capture:forget(" + numbers({handle, pixel ? 1u : 0u}) + ")");
}

void poll_diagnostic_hotkeys(HWND) { note("diagnostics:poll_diagnostic_hotkeys"); }
void run_input_probe() { note("diagnostics:run_input_probe"); }
void start_script_trace() { note("diagnostics:start_script_trace"); }
void script_trace_tick() { note("diagnostics:script_trace_tick"); }

}  // namespace vorla
