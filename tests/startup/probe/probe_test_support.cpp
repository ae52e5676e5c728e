/*
 * Prepares what the probe tests need around a launch: a loaded private copy of the built runtime,
 * the fixture's environment variable, ready request blocks and a polling loop. A child receives
 * its environment at creation, so a FixtureBehaviour has to exist before the launch. A slot
 * advances only when polled, so wait_until_released does the polling itself.
 */
#include "tests/startup/probe/probe_test_support.h"

#include <gtest/gtest.h>

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup::probe::testing {

RuntimeCopy::RuntimeCopy(const std::wstring& subfolder) : folder_(scratch_.path() / subfolder) {
  std::filesystem::create_directories(folder_);
  const std::filesystem::path built =
      vorla::testing::test_program_folder().parent_path().parent_path() / "bin" / "d3d8.dll";
  std::filesystem::copy_file(built, path());
  module_ = LoadLibraryW(path().wstring().c_str());
  EXPECT_NE(module_, nullptr) << "cannot load " << path();
}

// The body runs before scratch_ is destroyed, and Windows will not delete a DLL that is still
// loaded.
RuntimeCopy::~RuntimeCopy() {
  if (module_ != nullptr) FreeLibrary(module_);
}

std::filesystem::path fixture_child_path() {
  return vorla::testing::test_program_folder() / "probe_fixture_child.exe";
}

FixtureBehaviour::FixtureBehaviour(const char* behaviour) {
  SetEnvironmentVariableA("VORLA_PROBE_FIXTURE", behaviour);
}

FixtureBehaviour::~FixtureBehaviour() { SetEnvironmentVariableA("VORLA_PROBE_FIXTURE", nullptr); }

ProbeRequestBlock native_request_block(uint32_t sdk_version) {
  discovery::Catalog input;
  input.backend = discovery::kBackendNative;
  // The shared-log test expects this 7 in each probe's error line.
  input.generation = 7;
  input.sdk_version = sdk_version;
  input.gpu_preference = L"auto";
  return build_probe_request(input);
}

ProbeRequestBlock vulkan_request_block() {
  discovery::Catalog input;
  input.backend = discovery::kBackendVulkan;
  input.generation = 8;
  input.sdk_version = 220;
  input.gpu_preference = L"auto";
  return build_probe_request(input);
}

void wait_until_released(ProbeSlot& slot) {
  const ULONGLONG give_up = GetTickCount64() + 60000;
  while (slot.process != nullptr && GetTickCount64() < give_up) {
    poll_graphics_probe(slot);
    if (slot.process != nullptr) Sleep(10);
  }
  ASSERT_EQ(slot.process, nullptr) << "the probe process did not end";
}

}  // namespace vorla::startup::probe::testing
