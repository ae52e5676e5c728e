/*
 * Builds the inputs that settings tests start from and picks apart the rows they get back. The
 * action builders fill only the fields their kind needs and leave the rest at their defaults, so
 * epochs, revisions and serials are up to the caller.
 */
#include "tests/launcher/settings/settings_request.h"

#include <gtest/gtest.h>

namespace vorla::testing {

launcher::startup::SettingsDescribeRequest finished_request() {
  launcher::startup::SettingsDescribeRequest request;
  request.epoch = 1;
  request.graphics_generation = 7;
  request.saved_renderer = 1;
  request.renderer_fallback = 1;
  request.effective_renderer = 1;
  request.renderer_status[launcher::kVulkanRenderer].availability = launcher::kBackendReady;
  request.display_name = L"\\\\.\\DISPLAY1";
  request.adapter_index = 0;
  request.desktop_mode = {1920, 1080, 32, 60};
  // The desktop mode comes first; the others differ from it in size, refresh rate or colour depth,
  // so filtering and grouping have something to work on.
  request.modes = {{1920, 1080, 32, 60}, {1280, 720, 32, 60}, {1920, 1080, 32, 144}, {800, 600, 16, 60}};
  request.catalog_matches = 1;
  request.capabilities.known = 1;
  // The low word is the version, major byte first: 0x0101 is 1.1.
  request.capabilities.pixel_shader_version = 0xFFFF0101;
  // Bit n stands for n samples, so bits 2 and 4 with bit 0 give 0x15.
  const uint32_t samples = 1 | (1u << 2) | (1u << 4);
  request.capabilities.multisample = {launcher::MultisampleEntry{samples, samples}, launcher::MultisampleEntry{samples, samples}};
  return request;
}

launcher::startup::HostAction set_choice(uint8_t group, uint32_t id, uint64_t key) {
  launcher::startup::HostAction action;
  action.kind = launcher::startup::kSetValue;
  action.row_group = group;
  action.row_id = id;
  // Kind 1 says that the value is in choice_key; set_switch leaves the kind at its default and
  // uses `value`.
  action.value_kind = 1;
  action.choice_key = key;
  return action;
}

launcher::startup::HostAction set_switch(uint8_t group, uint32_t id, int64_t value) {
  launcher::startup::HostAction action;
  action.kind = launcher::startup::kSetValue;
  action.row_group = group;
  action.row_id = id;
  action.value = value;
  return action;
}

launcher::startup::HostAction press(uint8_t group, uint32_t id) {
  launcher::startup::HostAction action;
  action.kind = launcher::startup::kPress;
  action.row_group = group;
  action.row_id = id;
  return action;
}

launcher::startup::SnapshotRow row_of(const std::vector<launcher::startup::SnapshotRow>& rows, uint8_t group, uint32_t id) {
  for (const launcher::startup::SnapshotRow& row : rows)
    if (row.group == group && row.id == id) return row;
  // The failure does not stop the test, so the caller goes on with a default row.
  ADD_FAILURE() << "no row (" << int{group} << ", " << id << ")";
  return {};
}

std::vector<uint64_t> choice_keys(const launcher::startup::SnapshotRow& row) {
  std::vector<uint64_t> keys;
  for (const launcher::startup::SnapshotChoice& choice : row.choices) keys.push_back(choice.key);
  return keys;
}

}  // namespace vorla::testing
