// The graphics records the launcher and the startup session hand each
// other: their defaults and their moves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/launcher/launcher_configuration.h"

namespace vorla::launcher {
namespace {

// A record whose values differ from the defaults where the tests look: native_index is 2 instead
// of -1, effective_renderer 0 instead of 1. A field lost in a move, or reset by one, then shows
// up.
GraphicsStatusRecord filled_record() {
  GraphicsStatusRecord record;
  record.serial = 4;
  record.generation = 9;
  record.renderer_status[kNativeRenderer] = {kBackendFailed, L"native text"};
  record.renderer_status[kVulkanRenderer] = {kBackendReady, L"vulkan text"};
  record.effective_renderer_known = 1;
  record.effective_renderer = 0;
  record.native_binding_text = L"binding";
  record.gpus = {{L"gpu-1", L"GPU One"}};
  record.catalog_display_name = L"\\\\.\\DISPLAY1";
  record.native_index = 2;
  record.modes = {{1024, 768, 32, 60}};
  record.has_catalog = 1;
  return record;
}

// Covers just the members that own memory. Scalars are left out because a move keeps them in the
// source.
void expect_strings_and_vectors_empty(const GraphicsStatusRecord& record) {
  EXPECT_TRUE(record.renderer_status[0].text.empty());
  EXPECT_TRUE(record.renderer_status[1].text.empty());
  EXPECT_TRUE(record.native_binding_text.empty());
  EXPECT_TRUE(record.gpus.empty());
  EXPECT_TRUE(record.catalog_display_name.empty());
  EXPECT_TRUE(record.modes.empty());
}

TEST(LauncherRecords, Defaults) {
  const GraphicsStatusRecord record = init_graphics_status_record();
  EXPECT_EQ(record.generation, 0u);
  EXPECT_EQ(record.native_index, -1);
  EXPECT_EQ(record.effective_renderer, 1);
  EXPECT_EQ(record.effective_renderer_known, 0);
  EXPECT_EQ(record.desktop_mode, (DisplayModeRecord{0, 0, 32, 0}));
  EXPECT_EQ(record.has_catalog, 0);
  expect_strings_and_vectors_empty(record);
  const CapabilitySummary summary = init_capability_summary();
  EXPECT_EQ(summary.known, 0);
  EXPECT_EQ(summary.texture32, kCapabilityUnknown);
  // The multisample entries start as listed and supported although `known` is 0, so a reader has
  // to look at `known` before relying on them.
  for (const MultisampleEntry& entry : summary.multisample) {
    EXPECT_EQ(entry.listed, 1u);
    EXPECT_EQ(entry.supported, 1u);
  }
  // A fresh record carries the same summary that init_capability_summary gives, so the two sets of
  // defaults have to change together.
  EXPECT_EQ(record.capabilities, summary);
  const GraphicsSelection selection;
  EXPECT_EQ(selection.serial, 0u);
  EXPECT_EQ(selection.api, 0);
  EXPECT_TRUE(selection.display_device_name.empty());
  EXPECT_TRUE(selection.gpu_preference.empty());
}

TEST(LauncherRecords, MovesLeaveTheSourceEmptyAndSelfMovesChangeNothing) {
  GraphicsStatusRecord record = filled_record();
  // Target and source are one object here. Moving a string or vector into itself has no guaranteed
  // result, so the function has to handle this case for the contents to survive.
  assign_graphics_status_record(record, record);
  EXPECT_EQ(record.renderer_status[1].text, L"vulkan text");
  EXPECT_EQ(record.gpus.size(), 1u);
  EXPECT_EQ(record.modes.size(), 1u);
  EXPECT_EQ(record.catalog_display_name, L"\\\\.\\DISPLAY1");

  GraphicsStatusRecord target;
  // The source is taken by reference and emptied, although the call reads like a plain assignment.
  assign_graphics_status_record(target, record);
  EXPECT_EQ(target.serial, 4u);
  EXPECT_EQ(target.gpus[0].label, L"GPU One");
  EXPECT_EQ(target.renderer_status[0].text, L"native text");
  // The standard leaves a moved-from string valid but unspecified, so being empty is a promise of
  // assign_graphics_status_record itself.
  expect_strings_and_vectors_empty(record);
  EXPECT_EQ(record.serial, 4u);  // scalars stay
  EXPECT_EQ(record.native_index, 2);
  EXPECT_EQ(record.has_catalog, 1);

  // The values are in member order: serial, api, display device name, GPU preference.
  GraphicsSelection selection{7, 1, L"\\\\.\\DISPLAY2", L"auto"};
  assign_graphics_selection(selection, selection);
  EXPECT_EQ(selection.display_device_name, L"\\\\.\\DISPLAY2");
  GraphicsSelection other;
  assign_graphics_selection(other, selection);
  EXPECT_EQ(other, (GraphicsSelection{7, 1, L"\\\\.\\DISPLAY2", L"auto"}));
  EXPECT_TRUE(selection.display_device_name.empty());
  EXPECT_TRUE(selection.gpu_preference.empty());
  // As with the status record, the scalars stay in the source.
  EXPECT_EQ(selection.serial, 7u);

  // Empties the members but does not end the object's lifetime, so the record can still be read
  // here and is destroyed normally at the end of the scope.
  destroy_graphics_status_record(target);
  expect_strings_and_vectors_empty(target);
}

TEST(LauncherRecords, DestroyingAListOfDisplaysLeavesItEmpty) {
  std::vector<OsDisplayRecord> displays(3);
  for (OsDisplayRecord& display : displays) {
    display.device_name = L"\\\\.\\DISPLAY1";
    display.label = L"Display 1 (Left)";
    display.modes = {{1920, 1080, 32, 60}, {1280, 720, 32, 60}};
  }
  // One element is emptied ahead of the list, so destroy_display_mode_list meets an already
  // emptied record next to two filled ones.
  destroy_os_display_record(displays[0]);
  EXPECT_TRUE(displays[0].device_name.empty());
  EXPECT_TRUE(displays[0].modes.empty());
  destroy_display_mode_list(displays);
  EXPECT_TRUE(displays.empty());
  // clear() alone would keep the allocation, so a capacity of 0 shows that the vector's storage
  // was given back too.
  EXPECT_EQ(displays.capacity(), 0u);
}

}  // namespace
}  // namespace vorla::launcher
