#include "runtime/launcher/launcher_configuration.h"

#include <utility>

#include "runtime/launcher/launcher_services.h"

namespace vorla::launcher {
namespace {

#if defined(VORLA_TEST_SEAMS)
LauncherScript* g_script = nullptr;
#endif

LauncherScript* script() {
#if defined(VORLA_TEST_SEAMS)
  return g_script;
#else
  return nullptr;
#endif
}

}  // namespace

GraphicsStatusRecord init_graphics_status_record() { return {}; }

CapabilitySummary init_capability_summary() { return {}; }

void assign_graphics_status_record(GraphicsStatusRecord& target, GraphicsStatusRecord& source) {
  if (&target == &source) return;
  target = std::move(source);
  destroy_graphics_status_record(source);
}

void assign_graphics_selection(GraphicsSelection& target, GraphicsSelection& source) {
  if (&target == &source) return;
  target = std::move(source);
  // Moved-from strings are only "valid"; the source is promised empty.
  source.display_device_name.clear();
  source.gpu_preference.clear();
}

void destroy_graphics_status_record(GraphicsStatusRecord& record) {
  for (RendererStatus& status : record.renderer_status) std::wstring().swap(status.text);
  std::wstring().swap(record.native_binding_text);
  std::vector<GpuRecord>().swap(record.gpus);
  std::wstring().swap(record.catalog_display_name);
  std::vector<DisplayModeRecord>().swap(record.modes);
}

void destroy_os_display_record(OsDisplayRecord& record) {
  std::wstring().swap(record.device_name);
  std::wstring().swap(record.label);
  std::vector<DisplayModeRecord>().swap(record.modes);
}

void destroy_display_mode_list(std::vector<OsDisplayRecord>& records) {
  for (OsDisplayRecord& record : records) destroy_os_display_record(record);
  std::vector<OsDisplayRecord>().swap(records);
}

bool create_launcher_configuration_owner(LauncherStartup startup) {
  LauncherScript* scripted = script();
  if (scripted == nullptr) return false;
  scripted->created = true;
  if (scripted->selection.serial == 0) scripted->selection = startup.selection;
  scripted->startup = std::move(startup);
  return scripted->accept_window;
}

bool apply_launcher_graphics_result(GraphicsStatusRecord record) {
  LauncherScript* scripted = script();
  if (scripted == nullptr || !scripted->take_results) return false;
  scripted->applied.push_back(std::move(record));
  return true;
}

uint8_t launcher_configuration_result() {
  const LauncherScript* scripted = script();
  return scripted != nullptr ? scripted->configuration_result : kLauncherRunning;
}

bool launcher_quit_requested() {
  const LauncherScript* scripted = script();
  return scripted != nullptr && scripted->quit_requested;
}

bool read_launcher_graphics_selection(GraphicsSelection& out) {
  const LauncherScript* scripted = script();
  if (scripted == nullptr || !scripted->has_selection) return false;
  out = scripted->selection;
  return true;
}

void retire_modern_launcher() {
  if (LauncherScript* scripted = script()) ++scripted->retired;
}

#if defined(VORLA_TEST_SEAMS)
void script_launcher_for_testing(LauncherScript* script) { g_script = script; }
#endif

}  // namespace vorla::launcher
