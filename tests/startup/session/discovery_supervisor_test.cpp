// The discovery supervisor under Wine: a real thread running real probe
// processes (the probe fixture host, host mode 0) that misbehave on request.

#include "runtime/startup/session/discovery_supervisor.h"

#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "runtime/startup/probe/probe_launcher.h"
#include "tests/startup/probe/probe_test_support.h"

namespace vorla::startup::launcher::discovery_owner {
namespace {

using probe::testing::FixtureBehaviour;

// A base request that passes validation, so a test need only change the fields it is about. Both
// time-outs are 60000, the highest value accepted (60001 is refused below), which leaves a hanging
// probe running long enough for a test to act on it.
Request fixture_request(uint64_t generation) {
  Request request;
  request.runtime_path = probe::testing::fixture_child_path().wstring();
  request.generation = generation;
  request.sdk_version = 220;
  request.display_device_name = L"\\\\.\\DISPLAY1";
  request.gpu_preference = L"auto";
  request.native_timeout_ms = 60000;
  request.vulkan_timeout_ms = 60000;
  request.host_mode = probe::kHostProgram;
  return request;
}

// The checks are EXPECT because gtest's ASSERT macros need a function returning void. After a
// failed start the caller therefore still gets the owner, possibly null.
std::unique_ptr<Owner> start_supervisor() {
  SupervisorStartResult start;
  std::unique_ptr<Owner> owner = start_discovery_supervisor(start);
  EXPECT_NE(owner, nullptr);
  EXPECT_NE(start.result, kStartFailed);
  EXPECT_NE(start.thread_id, 0u);
  return owner;
}

// A submission retried while the lock is busy, as the session's steps do.
uint32_t submit(Owner* owner, const Request& request) {
  // 6000 tries with 10 ms pauses make at least a minute. Any answer but kBusy, refusals included,
  // goes straight back for the caller to compare.
  for (int attempt = 0; attempt < 6000; ++attempt) {
    const uint32_t result = submit_discovery_request(owner, request);
    if (result != kBusy) return result;
    Sleep(10);
  }
  return kBusy;
}

// Reads the status until `done` holds for a snapshot; fails after a minute.
// Every snapshot seen on the way goes to `seen`.
std::shared_ptr<const Snapshot> wait_for(Owner* owner,
                                         const std::function<bool(const Snapshot&)>& done,
                                         std::vector<std::shared_ptr<const Snapshot>>* seen = nullptr) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    const OwnerStatus status = read_discovery_status(owner);
    // Only kAccepted is taken to carry a snapshot; any other result, such as kNoSnapshot before
    // the first one, just means polling again.
    if (status.result == kAccepted) {
      // Stored before `done` is asked, so `seen` also holds the final snapshot. Polling every 10
      // ms can store the same snapshot many times and miss a short-lived one.
      if (seen != nullptr) seen->push_back(status.snapshot);
      if (done(*status.snapshot)) return status.snapshot;
    }
    Sleep(10);
  }
  ADD_FAILURE() << "the supervisor never reached the awaited snapshot";
  return nullptr;
}

// Anything but pending counts as final, failures and time-outs included, so a test must still
// check which status it got.
bool both_final(const Snapshot& snapshot) {
  return snapshot.native.status != kStatusPending && snapshot.vulkan.status != kStatusPending;
}

// Handles on this process's live children, taken while they run so that
// their exit codes stay readable.
std::vector<HANDLE> open_children() {
  std::vector<HANDLE> children;
  HANDLE list = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (list == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(list, &entry); more; more = Process32NextW(list, &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
    // SYNCHRONIZE is needed for the wait and the query right for GetExitCodeProcess, both in
    // exit_codes. A child that cannot be opened is left out, which is why callers check that they
    // got two.
    HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               entry.th32ProcessID);
    if (child != nullptr) children.push_back(child);
  }
  CloseHandle(list);
  return children;
}

// Waits for each child to end and returns their exit codes.
std::vector<DWORD> exit_codes(const std::vector<HANDLE>& children) {
  std::vector<DWORD> codes;
  for (HANDLE child : children) {
    // EXPECT rather than ASSERT, so that the loop goes on to close the remaining handles. A child
    // that outlasts the minute yields STILL_ACTIVE as its code. The handles in `children` are
    // closed on return and must not be used again.
    EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(child, &code);
    codes.push_back(code);
    CloseHandle(child);
  }
  return codes;
}

TEST(DiscoverySupervisor, RequestsAreValidatedAndMustBeNewer) {
  std::unique_ptr<Owner> owner = start_supervisor();
  const OwnerStatus before = read_discovery_status(owner.get());
  EXPECT_EQ(before.result, kNoSnapshot);

  // Each row spoils one field of a valid request, so a refusal can only come from that field. In
  // the high surrogate row the literal is split in two because "B" is a hex digit and would
  // otherwise be read as part of the \xD800 escape.
  const struct {
    const char* name;
    std::function<void(Request&)> change;
  } invalid[] = {
      {"generation 0", [](Request& r) { r.generation = 0; }},
      {"SDK 8", [](Request& r) { r.sdk_version = 8; }},
      {"relative runtime path", [](Request& r) { r.runtime_path = L"d3d8.dll"; }},
      {"Vulkan options 2", [](Request& r) { r.vulkan_options = 2; }},
      {"host mode 2", [](Request& r) { r.host_mode = 2; }},
      {"time-out 0", [](Request& r) { r.native_timeout_ms = 0; }},
      {"time-out 60001", [](Request& r) { r.vulkan_timeout_ms = 60001; }},
      {"64-unit display name", [](Request& r) { r.display_device_name.assign(64, L'A'); }},
      {"control unit in the name", [](Request& r) { r.display_device_name = L"DISPLAY\t1"; }},
      {"lone low surrogate", [](Request& r) { r.display_device_name = L"A\xDC00"; }},
      {"unpaired high surrogate", [](Request& r) { r.display_device_name = L"A\xD800" L"B"; }},
      {"capital GPU identifier",
       [](Request& r) { r.gpu_preference = L"0123456789ABCDEF0123456789abcdef"; }},
      {"31-digit GPU identifier",
       [](Request& r) { r.gpu_preference = L"0123456789abcdef0123456789abcde"; }},
  };
  for (const auto& test : invalid) {
    Request request = fixture_request(5);
    test.change(request);
    EXPECT_FALSE(validate_discovery_request(request)) << test.name;
    // Submitted as well as validated, to show that the owner applies the same rules itself.
    EXPECT_EQ(submit(owner.get(), request), kInvalidRequest) << test.name;
  }
  // A high surrogate followed by a low one is a proper pair and passes, unlike the lone halves
  // above; an empty GPU preference passes too.
  Request paired = fixture_request(5);
  paired.display_device_name = L"A\xD83D\xDE00";
  paired.gpu_preference = L"";
  EXPECT_TRUE(validate_discovery_request(paired));

  FixtureBehaviour behaviour("unavailable");
  // Generation 5 is still free although every refused request carried it: an invalid request does
  // not use up its generation. Once accepted, 5 itself and 4 are both refused, so the next must be
  // strictly greater.
  EXPECT_EQ(submit(owner.get(), fixture_request(5)), kAccepted);
  EXPECT_EQ(submit(owner.get(), fixture_request(5)), kNotNewer);
  EXPECT_EQ(submit(owner.get(), fixture_request(4)), kNotNewer);
  const auto done = wait_for(owner.get(), both_final);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->generation, 5u);
  EXPECT_EQ(done->native.status, kStatusUnavailable);
  EXPECT_EQ(done->vulkan.status, kStatusUnavailable);
  EXPECT_EQ(done->native.transport, probe::kSlotUnavailable);
  EXPECT_EQ(done->native.exit, 0u);
  // One process for each back end.
  EXPECT_EQ(done->probes_started, 2u);
  EXPECT_EQ(done->native.catalog, nullptr);

  stop_discovery_owner(owner.get());
  // Generation 6 would be newer than 5, so the refusal comes from the stop alone. A null owner
  // gets the same answer.
  EXPECT_EQ(submit_discovery_request(owner.get(), fixture_request(6)), kStopped);
  EXPECT_EQ(read_discovery_status(owner.get()).result, kStopped);
  EXPECT_EQ(submit_discovery_request(nullptr, fixture_request(6)), kStopped);
}

TEST(DiscoverySupervisor, ANewerRequestCancelsBothProbesUnpublished) {
  std::unique_ptr<Owner> owner = start_supervisor();
  std::vector<HANDLE> first_probes;
  {
    // The hanging behaviour is scoped to the first request and gone before the one for generation
    // 2 is set up.
    FixtureBehaviour hang("hang");
    ASSERT_EQ(submit(owner.get(), fixture_request(1)), kAccepted);
    // Both probes must be running before their handles are taken: once the next request cancels
    // them, they can no longer be found in the process list.
    ASSERT_NE(wait_for(owner.get(), [](const Snapshot& s) { return s.active_probes == 2; }),
              nullptr);
    first_probes = open_children();
  }
  ASSERT_EQ(first_probes.size(), 2u);

  FixtureBehaviour unavailable("unavailable");
  ASSERT_EQ(submit(owner.get(), fixture_request(2)), kAccepted);
  std::vector<std::shared_ptr<const Snapshot>> seen;
  const auto done = wait_for(owner.get(), both_final, &seen);
  ASSERT_NE(done, nullptr);
  // The hung probes would not end by themselves, so 1223 is the code they were ended with; the
  // stop test expects the same.
  EXPECT_EQ(exit_codes(first_probes), (std::vector<DWORD>{1223, 1223}));
  // Collected from the moment request 2 was accepted: neither a snapshot of generation 1 nor a
  // cancelled status may show up, even in passing.
  for (const auto& snapshot : seen) {
    EXPECT_EQ(snapshot->generation, 2u);
    EXPECT_NE(snapshot->native.status, kStatusCancelled);
    EXPECT_NE(snapshot->vulkan.status, kStatusCancelled);
  }
  EXPECT_EQ(done->native.status, kStatusUnavailable);
  EXPECT_EQ(done->vulkan.status, kStatusUnavailable);
  // The count runs on across requests: two cancelled probes plus two new ones. A peak of 2 means
  // the old pair was no longer active when the new pair started.
  EXPECT_EQ(done->probes_started, 4u);
  EXPECT_EQ(done->most_active_probes, 2u);
}

TEST(DiscoverySupervisor, StopWhileProbesRunEndsThemAndTheThread) {
  std::unique_ptr<Owner> owner = start_supervisor();
  FixtureBehaviour hang("hang");
  ASSERT_EQ(submit(owner.get(), fixture_request(1)), kAccepted);
  ASSERT_NE(wait_for(owner.get(), [](const Snapshot& s) { return s.active_probes == 2; }), nullptr);
  const std::vector<HANDLE> probes = open_children();
  ASSERT_EQ(probes.size(), 2u);

  stop_discovery_owner(owner.get());
  EXPECT_EQ(exit_codes(probes), (std::vector<DWORD>{1223, 1223}));
  OwnerStatus status;
  // The probes being gone does not mean that the thread has finished, so the phase is polled until
  // it says stopped.
  for (int attempt = 0; attempt < 6000; ++attempt) {
    status = read_discovery_status(owner.get());
    if (status.phase == kPhaseStopped) break;
    Sleep(10);
  }
  EXPECT_EQ(status.result, kStopped);
  EXPECT_EQ(status.phase, kPhaseStopped);
  // Being stopped with probes running is an ordinary end: no failure stage is recorded and no
  // snapshot stays readable.
  EXPECT_EQ(status.failure_stage, 0u);
  EXPECT_EQ(status.snapshot, nullptr);
}

TEST(DiscoverySupervisor, AHungVulkanProbeTimesOutWhileNativeStays) {
  std::unique_ptr<Owner> owner = start_supervisor();
  FixtureBehaviour behaviour("hang-vulkan");
  Request request = fixture_request(3);
  // Only Vulkan gets the short limit; native keeps its 60000 ms and must report its own result
  // regardless of the other's time-out.
  request.vulkan_timeout_ms = 500;
  ASSERT_EQ(submit(owner.get(), request), kAccepted);
  const auto done = wait_for(owner.get(), both_final);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->native.status, kStatusUnavailable);
  EXPECT_EQ(done->vulkan.status, kStatusTimedOut);
  EXPECT_EQ(done->vulkan.transport, probe::kSlotTimedOut);
  EXPECT_GE(done->vulkan.elapsed_ms, 500u);
  EXPECT_EQ(done->vulkan.catalog, nullptr);
}

// Wine's process creation fails now and then on a busy machine; a start that
// failed so is tried again after a pause, a few times, before the back end is
// given up.
TEST(DiscoverySupervisor, AProbeWhoseProcessFailedToStartIsStartedAgain) {
  const struct {
    const char* name;
    // Each slot has five tries, so three failures cannot exhaust either one however they are
    // split, and both still succeed. With 1000 both slots run out, after 2 x 5 = 10 failed starts.
    uint32_t failures;  // process creations that fail, the two slots' together
    uint32_t status;
    uint32_t starts_failed;
  } cases[] = {
      {"the first start of each and one more", 3, kStatusUnavailable, 3},
      {"every start: five tries each", 1000, kStatusFailed, 10},
  };
  FixtureBehaviour behaviour("unavailable");
  uint64_t generation = 20;
  for (const auto& c : cases) {
    std::unique_ptr<Owner> owner = start_supervisor();
    // Set before the request is submitted, so that the very first process creation already counts.
    probe::fail_probe_starts_for_testing(c.failures);
    ASSERT_EQ(submit(owner.get(), fixture_request(++generation)), kAccepted) << c.name;
    const auto done = wait_for(owner.get(), both_final);
    // The call hands back the failures not yet used and sets the count to 0: 3 - 0 = 3 in the
    // first case, 1000 - 990 = 10 in the second. It comes before the ASSERT, so that a missing
    // snapshot does not leave failures armed for later tests.
    EXPECT_EQ(c.failures - probe::fail_probe_starts_for_testing(0), c.starts_failed) << c.name;
    ASSERT_NE(done, nullptr) << c.name;
    for (const BackendDiscoveryStatus* status : {&done->native, &done->vulkan}) {
      EXPECT_EQ(status->status, c.status) << c.name;
      if (c.status == kStatusFailed) {
        EXPECT_EQ(status->transport, probe::kSlotStartFailed) << c.name;
        EXPECT_EQ(status->owner, probe::kStartProcess) << c.name;
        EXPECT_EQ(status->win32, static_cast<uint32_t>(ERROR_INTERNAL_ERROR)) << c.name;
      }
    }
    // Only processes that really started are counted: the failed tries add nothing, so a retried
    // pair still gives 2.
    EXPECT_EQ(done->probes_started, c.status == kStatusFailed ? 0u : 2u) << c.name;
  }
}

TEST(DiscoverySupervisor, ADecodedReplyCarriesItsCatalog) {
  std::unique_ptr<Owner> owner = start_supervisor();
  FixtureBehaviour behaviour("encoded-failure");
  Request request = fixture_request(9);
  request.gpu_preference = L"0123456789abcdef0123456789abcdef";
  ASSERT_EQ(submit(owner.get(), request), kAccepted);
  const auto done = wait_for(owner.get(), both_final);
  ASSERT_NE(done, nullptr);
  for (const BackendDiscoveryStatus* status : {&done->native, &done->vulkan}) {
    // The reply arrived and was decoded (kSlotResult, codec 0); the failure is the one the probe
    // itself reported, with its stage and error. Such a reply still brings a catalog, which
    // repeats the request's generation and display name.
    EXPECT_EQ(status->status, kStatusFailed);
    EXPECT_EQ(status->transport, probe::kSlotResult);
    EXPECT_EQ(status->codec, 0u);
    EXPECT_EQ(status->stage, discovery::kStageAdapters);
    EXPECT_EQ(status->error, -5);
    ASSERT_NE(status->catalog, nullptr);
    EXPECT_EQ(status->catalog->generation, 9u);
    EXPECT_EQ(status->catalog->display_name, L"\\\\.\\DISPLAY1");
  }
  // Only the Vulkan probe is asked for the GPU the session prefers.
  EXPECT_EQ(done->native.catalog->gpu_preference, L"auto");
  EXPECT_EQ(done->vulkan.catalog->gpu_preference, L"0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace vorla::startup::launcher::discovery_owner
