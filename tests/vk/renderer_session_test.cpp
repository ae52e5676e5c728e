// Probe sessions of the renderer on the machine's Vulkan driver.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/profiler/profiler.h"
#include "runtime/vk/wsi_presenter.h"
#include "tests/support/scratch.h"
#include "tests/support/test_window.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using testing::count_lines;
using RendererSessionTest = testing::RendererFixture;

TEST_F(RendererSessionTest, ProbeSessionIsReadyWithOneSlotAndTearsDownEveryAllocation) {
  log_at(3, "AllowCpuDevice=1\r\n");
  ASSERT_TRUE(renderer_->initialize_session(640, 480, nullptr)) << log();
  EXPECT_TRUE(renderer_->ready());
  EXPECT_EQ(renderer_->slot_count(), 1u);
  EXPECT_EQ(renderer_->active_slot(), 0u);
  const std::string session = "session=" + std::to_string(renderer_->session_id());
  EXPECT_EQ(count_lines(log(), "Vulkan " + session + " ready: format=BGRA8 samples=1 upload_capacity=4194304 readback_bytes=1228800"),
            1u)
      << log();
  EXPECT_EQ(count_lines(log(), "Vulkan frame scheduling: slots=1 asynchronous_present=0"), 1u) << log();
  EXPECT_FALSE(renderer_->initialize_session(640, 480, nullptr)) << "one session per renderer";

  // The one slot stays submitted until the next frame begins: the shutdown
  // line reports it as it was, not as teardown left it.
  ASSERT_TRUE(renderer_->begin_frame()) << log();
  ASSERT_TRUE(renderer_->submit_resources()) << log();
  renderer_.reset();
  EXPECT_EQ(count_lines(log(), "Vulkan " + session + " shutdown: submitted=1 recording=0 cached_pipelines=0"), 1u)
      << log();
  EXPECT_EQ(count_lines(log(), "[DEBUG] Vulkan memory accounting: " + session + " remaining_allocations=0"), 1u)
      << log();
  EXPECT_EQ(count_lines(log(), "Vulkan " + session + " destroyed"), 1u) << log();
}

// Pipeline data outlives the renderer in files under the cache root: the
// next session on that root starts from it, and a damaged entry is
// rejected, never handed to the driver, and written again.
TEST_F(RendererSessionTest, SessionsOnOneCacheRootShareTheirPipelineData) {
  log_at(3, "AllowCpuDevice=1\r\n");
  vorla::testing::ScratchFolder cache;
  const std::wstring root = cache.path().wstring();
  // `lines`: how often the totals line has been written so far.
  const auto run_session = [&](const char* expected_totals, std::size_t lines = 1) {
    renderer_ = std::make_unique<PrimitiveRenderer>();
    renderer_->attach_disk_cache(root.c_str());
    ASSERT_TRUE(renderer_->initialize_session(16, 16, nullptr)) << log();
    renderer_->log_disk_cache_totals();
    EXPECT_EQ(count_lines(log(), expected_totals), lines) << log();
    renderer_->note_pipeline_cache_changed();  // so that teardown's checkpoint writes
    renderer_.reset();
  };
  run_session("Compiled disk cache totals: hits=0 misses=1 rejected=0 writes=0");
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(cache.path())) entries.push_back(entry.path());
  ASSERT_EQ(entries.size(), 1u) << "one whole entry, no temporary file";
  run_session("Compiled disk cache totals: hits=1 misses=0 rejected=0 writes=0");

  const std::string whole = vorla::testing::read_file(entries[0]);
  vorla::testing::write_file(entries[0], whole.substr(0, whole.size() / 2));
  run_session("Compiled disk cache totals: hits=0 misses=1 rejected=1 writes=0");
  EXPECT_GE(vorla::testing::read_file(entries[0]).size(), whole.size() / 2 + 1) << "rebuilt at teardown";
  run_session("Compiled disk cache totals: hits=1 misses=0 rejected=0 writes=0", 2);
}

TEST_F(RendererSessionTest, PresentationSessionHasTwoSlotsAndAPresenter) {
  log_at(3, "AllowCpuDevice=1\r\n");
  vorla::testing::TestWindow window(L"renderer session", 160, 120);
  ASSERT_NE(window.get(), nullptr);
  PresentationTarget target;
  target.window = window.get();
  target.monitor = MonitorFromWindow(window.get(), MONITOR_DEFAULTTOPRIMARY);
  ASSERT_TRUE(renderer_->initialize_session(160, 120, &target)) << log();
  EXPECT_EQ(renderer_->slot_count(), 2u);
  EXPECT_EQ(count_lines(log(), "Vulkan frame scheduling: slots=2 asynchronous_present=1"), 1u) << log();

  // The presenter's timers follow the Presentation switch of whatever
  // profiler is installed later; none turns them off.
  Profiler profiler;
  ProfilerOptions options;
  options.modules[static_cast<std::size_t>(ProfilerModule::Presentation)] = kProfilingOn;
  start_profiler_session(profiler, L"", options);
  renderer_->apply_profiling_settings(nullptr);
  EXPECT_FALSE(Access::presenter(*renderer_)->timers_enabled());
  EXPECT_FALSE(renderer_->apply_profiling_settings(&profiler)) << "the Vulkan module is off";
  EXPECT_TRUE(Access::presenter(*renderer_)->timers_enabled());
  renderer_.reset();
  EXPECT_EQ(count_lines(log(), "remaining_allocations=0"), 1u) << log();
}

TEST_F(RendererSessionTest, TargetExtentsBeyondTheLimitsAreRefusedWithoutALogLine) {
  log_at(3, "AllowCpuDevice=1\r\n");
  for (auto [width, height] : {std::pair{16385u, 1u}, {16384u, 1025u}, {0u, 480u}, {640u, 0u}}) {
    EXPECT_FALSE(renderer_->initialize_session(width, height, nullptr)) << width << "x" << height;
  }
  EXPECT_EQ(count_lines(log(), "Vulkan session="), 0u) << log();
}

TEST_F(RendererSessionTest, CpuDeviceWithoutTheConfigurationKeyGivesNoHardwareQueue) {
  log_at(3, "AllowCpuDevice=0\r\n");
  EXPECT_FALSE(renderer_->initialize_session(64, 64, nullptr));
  EXPECT_FALSE(renderer_->ready());
  EXPECT_EQ(count_lines(log(), "Vulkan initialization: No hardware graphics queue"), 1u) << log();
}

}  // namespace
}  // namespace vorla::vk
