#pragma once
// Shared pieces of the probe tests: a copy of this build's runtime DLL in a
// scratch folder (so its log lands there), the fixture host, requests and a
// bounded wait for a slot to finish.

#include <windows.h>

#include <filesystem>
#include <string>

#include "runtime/startup/probe/probe_launcher.h"
#include "tests/support/scratch.h"

namespace vorla::startup::probe::testing {

// d3d8.dll of this build copied into `subfolder` of a scratch folder and
// loaded (a host-mode-1 probe runs only on a runtime the parent has loaded).
class RuntimeCopy {
 public:
  explicit RuntimeCopy(const std::wstring& subfolder = L"runtime");
  ~RuntimeCopy();
  RuntimeCopy(const RuntimeCopy&) = delete;
  RuntimeCopy& operator=(const RuntimeCopy&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path path() const { return folder_ / "d3d8.dll"; }
  std::filesystem::path log_path() const { return folder_ / "VORLA" / "Diagnostics" / "VORLA.log"; }
  HMODULE module() const { return module_; }

 private:
  vorla::testing::ScratchFolder scratch_;
  std::filesystem::path folder_;
  HMODULE module_ = nullptr;
};

std::filesystem::path fixture_child_path();

// Sets VORLA_PROBE_FIXTURE, which children inherit, for the object's life.
class FixtureBehaviour {
 public:
  explicit FixtureBehaviour(const char* behaviour);
  ~FixtureBehaviour();
  FixtureBehaviour(const FixtureBehaviour&) = delete;
  FixtureBehaviour& operator=(const FixtureBehaviour&) = delete;
};

ProbeRequestBlock native_request_block(uint32_t sdk_version = 220);
ProbeRequestBlock vulkan_request_block();

// Polls every 10 ms until the slot has let go of its process; fails the test
// after a minute.
void wait_until_released(ProbeSlot& slot);

}  // namespace vorla::startup::probe::testing
