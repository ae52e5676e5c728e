// The graphics records the startup session and the launcher exchange.

#include "runtime/launcher/launcher_configuration.h"

#include <utility>

namespace vorla::launcher {

GraphicsStatusRecord init_graphics_status_record() { return {}; }

CapabilitySummary init_capability_summary() { return {}; }

void assign_graphics_status_record(GraphicsStatusRecord& target, GraphicsStatusRecord& source) {
  // Without this check a self-assignment would reach the destroy call below and empty the record
  // it was meant to keep.
  if (&target == &source) return;
  target = std::move(source);
  // The move leaves the source's strings and vectors valid but unspecified, so they are emptied
  // here. Its other fields keep their values, as the destroy function touches only text and lists.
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
  // Swapping with a temporary hands the buffer to an object that dies at the end of the statement,
  // so the capacity is released too, which clear() would not promise. A second call finds empty
  // members and changes nothing.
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


}  // namespace vorla::launcher
