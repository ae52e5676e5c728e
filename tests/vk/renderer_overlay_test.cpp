// The renderer's diagnostics on the machine's Vulkan driver: the overlay in
// the read-back picture and over the presented backbuffer, the presentation
// sample line, and the GPU spans the profiler's captures receive.

#include <gtest/gtest.h>

#include <windows.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/core/profiler/profiler.h"
#include "runtime/core/profiler/profiler_event.h"
#include "runtime/core/profiler/profiler_testing.h"
#include "runtime/diagnostics/overlay_types.h"
#include "runtime/vk/wsi_presenter.h"
#include "tests/support/test_window.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

namespace fs = std::filesystem;
using testing::count_lines;

// The overlay draws nothing on a target under 64 pixels in either direction.
constexpr uint32_t kSize = 64;

// The four bytes lie in memory as blue, green, red, alpha, the order of the picture read back, so
// whole rows can be copied into an array of these.
struct Pixel {
  uint8_t b, g, r, a;
};

// The panel's colour blended over a white target by the panel's alpha.
Pixel panel_over_white() {
  // The overlay colours are packed with alpha in the top byte, then red, green and blue; same_rgb
  // unpacks them the same way.
  const uint32_t panel = overlay_colors::kPanel;
  const double alpha = static_cast<double>(panel >> 24) / 255.0;
  const auto channel = [&](int shift) {
    // Adding 0.5 before the cast rounds to the nearest byte instead of cutting off. A black panel
    // at alpha 128 would give 0 + 127 + 0.5, which becomes 127.
    return static_cast<uint8_t>(static_cast<double>((panel >> shift) & 0xFF) * alpha + 255.0 * (1.0 - alpha) + 0.5);
  };
  // Shift 0 is blue, 8 green and 16 red, which is the field order of Pixel. The alpha of 255 is a
  // filler that the comparisons ignore.
  return {channel(0), channel(8), channel(16), 255};
}

// The uint8_t operands are promoted to int before the subtraction, so 3 - 5 gives -2 and not a
// wrapped 254. Alpha is left out of the comparison.
bool close_to(const Pixel& got, const Pixel& want, int tolerance) {
  return std::abs(got.b - want.b) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.r - want.r) <= tolerance;
}

// An exact match is enough here because the title's colour is opaque: nothing of the white target
// mixes into a glyph pixel.
bool same_rgb(const Pixel& pixel, uint32_t argb) {
  return pixel.r == ((argb >> 16) & 0xFF) && pixel.g == ((argb >> 8) & 0xFF) && pixel.b == (argb & 0xFF);
}

// Sessions come in two kinds: start_probe opens one without a presentation target,
// start_presentation one bound to a real window. A test calls one of them first, since the frame
// helpers need an initialized renderer.
class RendererOverlayTest : public testing::RendererFixture {
 protected:
  void start_probe() {
    log_at(4, "AllowCpuDevice=1\r\n");
    ASSERT_TRUE(renderer_->initialize_session(kSize, kSize, nullptr)) << log();
  }
  void start_presentation() {
    log_at(3, "AllowCpuDevice=1\r\n");
    window_ = std::make_unique<vorla::testing::TestWindow>(L"renderer overlay", kSize, kSize);
    ASSERT_NE(window_->get(), nullptr);
    PresentationTarget target;
    target.window = window_->get();
    target.monitor = MonitorFromWindow(window_->get(), MONITOR_DEFAULTTOPRIMARY);
    ASSERT_TRUE(renderer_->initialize_session(kSize, kSize, &target)) << log();
  }
  // The renderer goes first because a presentation session was given the window's handle;
  // destroying the window earlier would leave the renderer with a handle to a window that is gone.
  void TearDown() override {
    renderer_.reset();
    window_.reset();
    RendererFixture::TearDown();
  }

  // The rectangle comes from the current render extent, so it covers whichever target is bound at
  // the time of the call. A failed ASSERT leaves only this helper; the calling test runs on.
  void clear_white() {
    PrimitiveRenderer::ClearRequest request;
    request.flags = 1;
    request.color = 0xFFFFFFFFu;
    request.rectangles.push_back({0, 0, static_cast<int32_t>(renderer_->render_width()),
                                  static_cast<int32_t>(renderer_->render_height())});
    ASSERT_TRUE(renderer_->clear(request)) << log();
  }

  // A white frame, read back with whatever diagnostics are on; the read-back
  // ends the frame.
  std::vector<Pixel> white_frame() {
    // Beginning a frame is skipped if one is already recording, so the helper can be called in a
    // loop as well as in the middle of a frame.
    if (!renderer_->recording()) {
      EXPECT_TRUE(renderer_->begin_frame()) << log();
    }
    clear_white();
    std::vector<uint8_t> bytes;
    // EXPECT is used because ASSERT needs a function returning void. If no bytes arrive, the
    // result is an empty vector, which the caller catches by checking the size.
    EXPECT_TRUE(renderer_->read_back_target(bytes)) << log();
    std::vector<Pixel> pixels(bytes.size() / sizeof(Pixel));
    if (!pixels.empty()) std::memcpy(pixels.data(), bytes.data(), pixels.size() * sizeof(Pixel));
    return pixels;
  }

  std::unique_ptr<vorla::testing::TestWindow> window_;
};

// The panel starts 4 pixels in; the first text line (title colour, opaque)
// starts 8 pixels in and is 7 pixels high.
TEST_F(RendererOverlayTest, ReadBackShowsTheOverlayOnlyWhileDiagnosticsAreOn) {
  start_probe();
  const Pixel panel = panel_over_white();
  // The cases run in order on one renderer and build on each other: the third switches off what
  // the second switched on, and the fifth does the same for the fourth.
  const struct Case {
    const char* name;
    std::function<void(PrimitiveRenderer&)> apply;
    bool drawn;
  } cases[] = {
      {"off", [](PrimitiveRenderer&) {}, false},
      {"framebuffer diagnostics", [](PrimitiveRenderer& r) { r.set_framebuffer_diagnostics(true); }, true},
      {"diagnostics off again", [](PrimitiveRenderer& r) { r.set_framebuffer_diagnostics(false); }, false},
      {"performance overlay", [](PrimitiveRenderer& r) { r.set_performance_overlay(GetCurrentThreadId()); }, true},
      {"overlay thread 0", [](PrimitiveRenderer& r) { r.set_performance_overlay(0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.apply(*renderer_);
    // The query must report true for the performance overlay too, not just for the switch that
    // shares its name.
    EXPECT_EQ(renderer_->framebuffer_diagnostics(), c.drawn);
    const std::vector<Pixel> pixels = white_frame();
    ASSERT_EQ(pixels.size(), size_t{kSize} * kSize);
    // Pixels are stored row by row, so (5, 5) is element 5 * 64 + 5 = 325.
    const auto at = [&](uint32_t x, uint32_t y) { return pixels[y * kSize + x]; };
    EXPECT_TRUE(close_to(at(1, 1), {255, 255, 255, 255}, 0)) << "outside the panel";
    EXPECT_TRUE(close_to(at(kSize - 1, kSize - 1), {255, 255, 255, 255}, 0)) << "outside the panel";
    // This point lies inside the panel, which starts at 4, but before the text, which starts at 8.
    // It therefore shows the blended panel colour without any glyph.
    const Pixel margin = at(5, 5);
    if (c.drawn) {
      EXPECT_TRUE(close_to(margin, panel, 2)) << int{margin.r} << "," << int{margin.g} << "," << int{margin.b};
    } else {
      EXPECT_TRUE(close_to(margin, {255, 255, 255, 255}, 0)) << "no panel";
    }
    size_t title_pixels = 0;
    // Rows 8 to 14 are the seven rows of the title line. The scan runs to the right edge, so it
    // needs no knowledge of how wide the title is.
    for (uint32_t y = 8; y < 15; ++y)
      for (uint32_t x = 8; x < kSize; ++x) title_pixels += same_rgb(at(x, y), overlay_colors::kTitle) ? 1 : 0;
    if (c.drawn) {
      EXPECT_GT(title_pixels, 20u) << "the title's glyphs";
    } else {
      EXPECT_EQ(title_pixels, 0u);
    }
  }
  // One line per switch is expected: the case that changes nothing adds none, and the performance
  // overlay logs under its own prefix.
  EXPECT_EQ(count_lines(log(), "framebuffer diagnostics: enabled=1"), 1u) << log();
  EXPECT_EQ(count_lines(log(), "framebuffer diagnostics: enabled=0"), 1u) << log();
  const std::string thread_line = "Vulkan performance overlay: enabled=1 main_thread_id=" +
                                  std::to_string(GetCurrentThreadId()) + " CPU=thread_time/one_core refresh_ms=250";
  EXPECT_EQ(count_lines(log(), thread_line), 1u) << log();
  EXPECT_EQ(count_lines(log(), "Vulkan performance overlay: enabled=0 main_thread_id=0"), 1u) << log();
  // Five frames were read back, two of them in cases marked as drawn, hence two lines.
  EXPECT_EQ(count_lines(log(), "overlay_draws=1"), 2u) << "one overlay per read-back frame with diagnostics\n"
                                                        << log();
  EXPECT_EQ(count_lines(log(), "overlay skipped"), 0u) << log();
}

TEST_F(RendererOverlayTest, PresentDrawsTheOverlayOnTheBackbufferAndSamplesOnce) {
  start_presentation();
  renderer_->set_framebuffer_diagnostics(true);

  // A frame that ends bound to an offscreen target: the overlay still goes
  // to the backbuffer, and the frame's binding and extent come back.
  ASSERT_TRUE(renderer_->begin_frame());
  // The clear comes before the offscreen target is selected, so the white goes to the target the
  // frame started with and the offscreen image stays out of it.
  clear_white();
  ImageDescription offscreen;
  // 32 by 16 differs from the 64 by 64 backbuffer in both directions, so the extent checks after
  // present can tell a restored binding from one left on the backbuffer.
  offscreen.width = 32;
  offscreen.height = 16;
  offscreen.format = VK_FORMAT_B8G8R8A8_UNORM;
  offscreen.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  const auto target = renderer_->create_attachment_image(offscreen, nullptr);
  ASSERT_NE(target, nullptr) << log();
  ASSERT_TRUE(renderer_->select_attachments({target, 0, 0}, {})) << log();
  const auto kept = renderer_->current_binding();
  // A status other than Failed is accepted, because the window system may report something besides
  // a plain success without the frame being lost.
  EXPECT_NE(renderer_->present(0), PresentStatus::Failed) << log();
  EXPECT_EQ(renderer_->current_binding(), kept);
  EXPECT_EQ(renderer_->render_width(), 32u);
  EXPECT_EQ(renderer_->render_height(), 16u);

  // A second frame soon after: no second sample line within five seconds.
  ASSERT_TRUE(renderer_->begin_frame());
  // The previous present handed back the offscreen binding, so the backbuffer is selected
  // explicitly before the clear.
  ASSERT_TRUE(renderer_->select_attachments({renderer_->backbuffer(), 0, 0}, {})) << log();
  clear_white();
  EXPECT_NE(renderer_->present(0), PresentStatus::Failed) << log();
  ASSERT_TRUE(renderer_->synchronize_resources());

  EXPECT_EQ(count_lines(log(), "Vulkan presentation sample: status="), 1u) << log();
  // The sample describes the first frame: one clear, the offscreen target bound, and no scene
  // draws even though an overlay was drawn, so the overlay does not count as a scene draw.
  EXPECT_EQ(count_lines(log(), "(0=presented) batch_scene_draws=0 batch_clears=1 bound_target=offscreen error_events="),
            1u)
      << log();
  EXPECT_EQ(count_lines(log(), "overlay_draws=1"), 2u) << "both presented frames carry the overlay\n" << log();

  // The backbuffer itself holds the overlay over the white clear.
  renderer_->set_framebuffer_diagnostics(false);
  ASSERT_TRUE(renderer_->begin_frame());
  ASSERT_TRUE(renderer_->select_attachments({renderer_->backbuffer(), 0, 0}, {})) << log();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(renderer_->read_back_target(bytes)) << log();
  ASSERT_EQ(bytes.size(), size_t{kSize} * kSize * 4);
  Pixel margin;
  // Four bytes per pixel put (5, 5) at byte offset (5 * 64 + 5) * 4 = 1300.
  std::memcpy(&margin, bytes.data() + (5 * kSize + 5) * 4, sizeof(margin));
  EXPECT_TRUE(close_to(margin, panel_over_white(), 2)) << int{margin.r} << "," << int{margin.g} << "," << int{margin.b};
}

// The request file the profiler's session file names.
fs::path request_file(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    if (name.rfind("session-", 0) != 0 || entry.path().extension() != ".json") continue;
    const std::string text = vorla::testing::read_file(entry.path());
    const std::string key = "\"request\":\"";
    const size_t at = text.find(key);
    // A session file without the key counts as not ready: the empty path returned below makes the
    // caller's polling try again.
    if (at == std::string::npos) break;
    // The search starts behind the key's opening quote and stops at the closing one. With
    // "request":"abc" at position 0, the key takes 11 characters, the quote is found at 14, and
    // three characters are cut out.
    const size_t end = text.find('"', at + key.size());
    return folder / text.substr(at + key.size(), end - at - key.size());
  }
  return {};
}

// Polls `done`, waking the profiler's worker, for at most about 20 seconds.
bool wait_until(Profiler& profiler, const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    wake_profiler_worker_for_testing(profiler);
    Sleep(1);
  }
  // One last check after the final sleep, so a condition met during that sleep still counts.
  return done();
}

// Time stands still for the profiler until the test adds to this. It is a global so that the
// lambda reading it needs no capture.
uint64_t g_profiler_now_ms = 1000;

// Four frames run in a fixed order: one before the capture, two during it, and one after the
// renderer has been detached from the profiler. Only the middle two may leave GPU spans.
TEST_F(RendererOverlayTest, ACaptureHoldsOneGpuSpanPerFrameTimedForIt) {
  start_probe();
  vorla::testing::ScratchFolder output;
  // The test clock is in place before the session starts, so the profiler does not see a jump from
  // real time to test time.
  set_profiler_tick_clock_for_testing([] { return g_profiler_now_ms; });
  Profiler profiler;
  ProfilerOptions options;
  options.modules[static_cast<size_t>(ProfilerModule::Vulkan)] = kProfilingOn;
  start_profiler_session(profiler, output.path().wstring().c_str(), options);
  ASSERT_TRUE(profiler.has_worker()) << log();
  ASSERT_TRUE(renderer_->apply_profiling_settings(&profiler));

  // A frame before the capture is not timed.
  ASSERT_TRUE(renderer_->begin_frame());
  renderer_->submit_and_wait();

  fs::path request;
  ASSERT_TRUE(wait_until(profiler, [&] { return !(request = request_file(output.path())).empty(); }))
      << "no session file";
  // Writing to the request file is how a capture is asked for; a generation other than 0 then
  // shows that it is running. Waiting for that matters, since a frame begun earlier would not be
  // timed.
  vorla::testing::write_file(request, "1");
  ASSERT_TRUE(wait_until(profiler, [&] { return profiler.generation() != 0; })) << "capture not started";
  const uint32_t capture = profiler.generation();

  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_TRUE(renderer_->begin_frame());
    clear_white();
    renderer_->submit_and_wait();
  }
  // Without the Vulkan module the renderer times nothing.
  renderer_->apply_profiling_settings(nullptr);
  ASSERT_TRUE(renderer_->begin_frame());
  renderer_->submit_and_wait();

  // The clock moves on by a second in one step, and the test then waits for the capture to be
  // finished.
  g_profiler_now_ms += 1000;
  fs::path folder;
  ASSERT_TRUE(wait_until(profiler, [&] {
    for (const auto& entry : fs::directory_iterator(output.path())) {
      // A folder alone is not enough: a capture.json with content is taken as the sign that the
      // capture is complete.
      if (entry.path().filename().string().rfind("capture-", 0) == 0 &&
          !vorla::testing::read_file(entry.path() / "capture.json").empty()) {
        folder = entry.path();
        return true;
      }
    }
    return false;
  })) << "capture never finished";
  // The worker is stopped before the test clock is removed, so no worker tick falls between the
  // two clocks.
  stop_profiler_worker(profiler);
  set_profiler_tick_clock_for_testing(nullptr);

  const std::string bytes = vorla::testing::read_file(folder / "events.bin");
  std::set<uint64_t> serials;
  float period = 0.0f;
  // The file is read as a plain run of fixed-size records. The bound leaves out a partial record
  // at the end, and memcpy avoids reading an event through a misaligned pointer.
  for (size_t at = 0; at + sizeof(ProfilerEvent) <= bytes.size(); at += sizeof(ProfilerEvent)) {
    ProfilerEvent event;
    std::memcpy(&event, bytes.data() + at, sizeof(event));
    if (event.kind != kProfilerKindGpuSpan) continue;
    EXPECT_EQ(event.type, kProfilerTypeGpuSpan);
    EXPECT_EQ(event.generation, capture);
    EXPECT_EQ(event.extra, 64u) << "lavapipe's timestamps have 64 valid bits";
    EXPECT_GT(event.qpc, 0u) << "the frame's start timestamp";
    // The timestamp period travels as the bits of a float in the low 32 bits of an integer field,
    // so it is reinterpreted and not converted.
    period = std::bit_cast<float>(static_cast<uint32_t>(event.value2));
    serials.insert(event.value);
  }
  // Serials count frames from 1, so the frame before the capture is 1 and the one after the detach
  // is 4; neither may appear.
  EXPECT_EQ(serials, (std::set<uint64_t>{2, 3})) << "frames 2 and 3 ran during the capture with the Vulkan module";
  EXPECT_GT(period, 0.0f);
}

}  // namespace
}  // namespace vorla::vk
