// Real probes: rundll32.exe of this build's system folder runs the probe
// export of the runtime DLL, which discovers through the system's own
// Direct3D 8 and answers through the mapping.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/core/log_setup.h"
#include "runtime/startup/discovery/discovery_codec.h"
#include "runtime/startup/discovery/discovery_validation.h"
#include "runtime/startup/probe/probe_launcher.h"
#include "tests/startup/probe/probe_test_support.h"

namespace vorla::startup::probe {
namespace {

using testing::RuntimeCopy;

// A failed lookup is recorded as a test failure but does not stop the caller, which goes on with
// whatever path was filled in.
std::wstring rundll32() {
  std::wstring host;
  uint32_t error = 0;
  EXPECT_TRUE(locate_rundll32(host, error));
  return host;
}

// Runs a probe to its end and returns the slot's final state.
void run_probe(ProbeSlot& slot, const RuntimeCopy& runtime, const ProbeRequestBlock& request) {
  // ASSERT leaves only this helper, not the test that called it, so callers still have to check
  // slot.outcome before relying on the reply or payload.
  ASSERT_TRUE(start_graphics_probe(slot, runtime.path().wstring(), request, 60000, kHostRundll32))
      << "stage=" << slot.failure_stage << " error=" << slot.win32_error;
  // The slot holds on to the runtime module while the probe runs and lets go of it on release,
  // which the second check confirms.
  EXPECT_NE(slot.pinned_runtime, nullptr);
  testing::wait_until_released(slot);
  EXPECT_EQ(slot.pinned_runtime, nullptr);
}

// Follows one native probe from launch to a decoded catalog: first the slot and reply header, then
// the payload read against the request, then the catalog's content.
TEST(ProbeRundll, NativeProbeAnswersWithTheSystemDirect3DCatalog) {
  RuntimeCopy runtime;
  ProbeSlot slot;
  // Kept for the whole test because the payload is decoded against the same input that was sent.
  const ProbeRequestBlock request = testing::native_request_block();
  run_probe(slot, runtime, request);
  ASSERT_EQ(slot.outcome, kSlotResult) << "exit=" << slot.exit_code
                                       << " validation=" << slot.validation_code;
  EXPECT_EQ(slot.exit_code, 0u);
  EXPECT_EQ(slot.reply.stage, kChildComplete);
  EXPECT_EQ(slot.reply.payload_length, slot.payload.size());

  discovery::Catalog catalog;
  ASSERT_EQ(discovery::read_discovery_result(slot.payload.data(), slot.payload.size(),
                                             make_discovery_input(request), catalog),
            0u);
  EXPECT_EQ(discovery::validate_discovery_result(catalog), 0u);
  EXPECT_EQ(catalog.outcome, discovery::kOutcomeAvailable);
  EXPECT_EQ(catalog.stage, discovery::kStageComplete);
  // Must be an ASSERT, since the next line takes the first adapter.
  ASSERT_FALSE(catalog.adapters.empty());
  const discovery::DiscoveryAdapterRecord& adapter = catalog.adapters[0];
  EXPECT_TRUE(adapter.capabilities.available);
  EXPECT_GE(adapter.capabilities.query_count, 904u);
  EXPECT_FALSE(adapter.monitor_name.empty());
  EXPECT_NE(adapter.identifiers[0].description[0], '\0');
}

// The Vulkan probe on the machine's driver, a CPU device: refused without
// the settings key that admits one, the chosen device with it.
discovery::Catalog run_vulkan_probe(const char* allow_cpu_device) {
  RuntimeCopy runtime;
  // Both Vulkan tests send the same request, so this file is what makes their results differ. It
  // has to be written before the probe starts.
  vorla::testing::write_file(runtime.folder() / "VORLA.ini",
                             std::string("[Vulkan]\r\nAllowCpuDevice=") + allow_cpu_device + "\r\n");
  ProbeSlot slot;
  const ProbeRequestBlock request = testing::vulkan_request_block();
  discovery::Catalog catalog;
  run_probe(slot, runtime, request);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
  // the caller still gets a catalog, possibly an empty one.
  EXPECT_EQ(slot.outcome, kSlotResult) << "exit=" << slot.exit_code << " validation=" << slot.validation_code;
  EXPECT_EQ(discovery::read_discovery_result(slot.payload.data(), slot.payload.size(),
                                             make_discovery_input(request), catalog),
            0u);
  EXPECT_EQ(discovery::validate_discovery_result(catalog), 0u);
  return catalog;
}

// Finding no usable device is still a finished discovery: the slot holds a result with a payload,
// and the catalog in it says unavailable at the complete stage.
TEST(ProbeRundll, VulkanProbeWithoutTheCpuDeviceKeyIsUnavailable) {
  const discovery::Catalog catalog = run_vulkan_probe("0");
  EXPECT_EQ(catalog.outcome, discovery::kOutcomeUnavailable);
  EXPECT_EQ(catalog.stage, discovery::kStageComplete);
  EXPECT_FALSE(catalog.vulkan_available);
  EXPECT_TRUE(catalog.gpus.empty());
}

TEST(ProbeRundll, VulkanProbeWithTheCpuDeviceKeyAnswersTheChosenDevice) {
  const discovery::Catalog catalog = run_vulkan_probe("1");
  EXPECT_EQ(catalog.outcome, discovery::kOutcomeAvailable);
  EXPECT_TRUE(catalog.vulkan_available);
  ASSERT_FALSE(catalog.gpus.empty());
  // An index into gpus, so the chosen device is the first one listed.
  EXPECT_EQ(catalog.selected_gpu, 0);
  EXPECT_TRUE(catalog.selected_display.present);
  EXPECT_EQ(catalog.selected_display.modes_result, 0);
  for (const discovery::DiscoveryDisplayMode& mode : catalog.selected_display.modes)
    EXPECT_EQ(mode.bits_per_pixel, 32u);
}

// SDK version 1 lies within the range the request block allows, so the probe is started and the
// refusal comes from discovery's stricter input check inside the child.
TEST(ProbeRundll, AnInputDiscoveryRefusesIsAFailureReply) {
  RuntimeCopy runtime;
  ProbeSlot slot;
  run_probe(slot, runtime, testing::native_request_block(/*sdk_version=*/1));
  EXPECT_EQ(slot.outcome, kSlotFailed);
  // The child answered in an orderly way, so it exits with 0 although the reply reports a failure.
  // The reply carries the reason.
  EXPECT_EQ(slot.exit_code, 0u);
  EXPECT_EQ(slot.reply.stage, kChildInput);
  EXPECT_EQ(slot.reply.error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(slot.payload.empty());
}

// rundll32.exe started by hand on the probe export with any token, and an
// inheritable mapping that holds a valid request.
struct HandStartedProbe {
  // Stays at STILL_ACTIVE if the process could not be started, which matches neither exit code the
  // tests expect, 0 or kExitRefused.
  uint32_t exit_code = STILL_ACTIVE;
  ProbeReplyHeader reply{};
};

// Goes around the launcher so that the token can be chosen freely. An empty token stands for the
// real handle value; any other text is put on the command line as it is.
HandStartedProbe start_by_hand(const RuntimeCopy& runtime, const std::wstring& token) {
  HandStartedProbe result;
  // The handle must be inheritable, and CreateProcessW must be told to inherit. The child then has
  // the mapping under the same handle value, which is why a decimal number on the command line is
  // enough to name it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Memory backed by the paging file starts out zeroed, which untouched() depends on.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(kMappingSize), nullptr);
  EXPECT_NE(mapping, nullptr);
  if (mapping == nullptr) return result;
  auto* view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kMappingSize));
  const ProbeRequestBlock request = testing::native_request_block();
  std::memcpy(view, &request, sizeof request);

  const std::wstring real = std::to_wstring(reinterpret_cast<uintptr_t>(mapping));
  // Not const, because CreateProcessW may write to the command line buffer it is given.
  std::wstring line = L"\"" + rundll32() + L"\" \"" + runtime.path().wstring() +
                      L"\",VorlaGraphicsProbe --vorla-graphics-probe-v1 " +
                      (token.empty() ? real : token);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(rundll32().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                     nullptr, nullptr, &startup, &process)) {
    // The wait has to come first: an exit code read earlier would be STILL_ACTIVE, and the child
    // could still be writing its reply.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &code);
    result.exit_code = code;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    ADD_FAILURE() << "cannot start rundll32.exe: " << GetLastError();
  }
  // Copied out before the view is unmapped, as the pointer is invalid afterwards.
  std::memcpy(&result.reply, view + kReplyOffset, sizeof result.reply);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return result;
}

// True if the reply area still has its initial zeros. Any header carrying the reply magic would
// differ.
bool untouched(const ProbeReplyHeader& reply) {
  const ProbeReplyHeader zero{};
  return std::memcmp(&reply, &zero, sizeof zero) == 0;
}

TEST(ProbeRundll, BadHandleTokensAreRefusedWithoutAReply) {
  RuntimeCopy runtime;
  // The command line names the real mapping: the probe answers. This proves
  // that the refusals below come from the token alone.
  const HandStartedProbe answered = start_by_hand(runtime, L"");
  EXPECT_EQ(answered.exit_code, 0u);
  EXPECT_EQ(answered.reply.magic, kReplyMagic);

  // Tokens the command-line check refuses: the export returns at once and
  // the host ends on its own, which a slot sees as exit code 0 with an
  // invalid reply (outcome 9).
  for (const wchar_t* token : {L"0000000000012", L"0", L"4294967295", L"4294967296"}) {
    const HandStartedProbe refused = start_by_hand(runtime, token);
    EXPECT_EQ(refused.exit_code, 0u) << token;
    EXPECT_TRUE(untouched(refused.reply)) << token;
  }
  // A well-formed token that names no mapping: exit code 64.
  const HandStartedProbe no_mapping = start_by_hand(runtime, L"4294967294");
  // This is the largest value the token check lets through, so the refusal comes later, when the
  // probe tries to use the handle, and shows as a different exit code.
  EXPECT_EQ(no_mapping.exit_code, kExitRefused);
  EXPECT_TRUE(untouched(no_mapping.reply));
}

// getline splits at the newline and drops it but keeps the carriage return, so the patterns that
// match these lines end in \r.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The game process keeps logging while its probes fail on purpose and log
// their errors into the same file.
TEST(ProbeRundll, ProbesAndTheGameShareOneLogWithoutTornOrLostLines) {
  RuntimeCopy runtime;
  vorla::testing::write_file(runtime.folder() / "VORLA.ini", "[Diagnostics]\r\nLogLevel=2\r\n");
  const std::filesystem::path log = runtime.log_path();
  std::filesystem::create_directories(log.parent_path());
  // This process logs to the log path of the runtime copy, where the probes write as well. The
  // settings file and the folder are created beforehand.
  ASSERT_TRUE(configure_logging((runtime.folder() / "VORLA.ini").wstring().c_str(),
                                log.wstring().c_str(), log.parent_path().wstring().c_str()));

  constexpr int kProbes = 4;
  std::atomic<bool> probing{true};
  std::atomic<int> game_lines{0};
  std::thread game([&] {
    const std::string payload(120, 'g');
    // Runs for as long as probes are running and in any case until 200 lines are written, so quick
    // probes cannot leave the log nearly empty.
    while (probing.load() || game_lines.load() < 200) {
      // Only this thread changes the counter, so the lines are numbered 0, 1, 2 and on without
      // gaps. The payload's fixed length lets the pattern below notice a line that was cut short.
      log_message(LogLevel::Info, "game line=%d payload=%s", game_lines.load(), payload.c_str());
      game_lines.fetch_add(1);
      Sleep(5);  // stays well below the 1 MiB restart, which the log test covers
    }
  });
  // The probes run one after another, each failing on SDK version 1 and so logging one error.
  for (int i = 0; i < kProbes; ++i) {
    ProbeSlot slot;
    run_probe(slot, runtime, testing::native_request_block(/*sdk_version=*/1));
    EXPECT_EQ(slot.outcome, kSlotFailed);
  }
  // Must be cleared before the join, or the thread would never leave its loop.
  probing = false;
  game.join();
  // Comes after the join, so the game thread has stopped logging before the configuration changes.
  configure_logging(nullptr, nullptr, nullptr);

  const std::regex record(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z pid=\d+ tid=\d+ \[(INFO|ERROR)\] (.*)\r)");
  const std::regex game_line(R"(game line=(\d+) payload=g{120})");
  // Generation 7 comes from native_request_block and 87 is ERROR_INVALID_PARAMETER. The suppressed
  // count must be 0, so a probe line that reports held-back messages fails the match.
  const std::regex probe_line(
      R"(\[events=\d+ pattern_occurrences=\d+ suppressed=0\] Graphics probe failed: kind=1 generation=7 stage=2 error=87)");
  const std::regex banner(
      R"(\r|=+( VORLA LAUNCH =+)?\r|.* pid=\d+ \[SESSION\] executable=.* log_level=\d\r)");
  int next_game_line = 0;
  int probe_lines = 0;
  for (const std::string& line : lines_of(vorla::testing::read_file(log))) {
    std::smatch match;
    // regex_match needs the whole line to fit. Two records run together or a broken fragment fit
    // neither this pattern nor the banner, and the test stops there.
    if (!std::regex_match(line, match, record)) {
      ASSERT_TRUE(std::regex_match(line, banner)) << "torn line: " << line.substr(0, 160);
      continue;
    }
    const std::string message = match[2];
    std::smatch number;
    if (std::regex_match(message, number, game_line)) {
      ASSERT_EQ(std::stoi(number[1]), next_game_line) << "a game line is missing";
      ++next_game_line;
    } else {
      EXPECT_TRUE(std::regex_match(message, probe_line)) << message;
      ++probe_lines;
    }
  }
  // Catches lines missing at the end of the file, which leave no gap in the numbering.
  EXPECT_EQ(next_game_line, game_lines.load());
  EXPECT_EQ(probe_lines, kProbes);
}

}  // namespace
}  // namespace vorla::startup::probe
