// The settings form the owner builds in backend mode, the request the
// backend receives, and the keys of mirrored controls.

#include "runtime/launcher/owner/launcher_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/launcher/owner/owner_fixture.h"

namespace vorla::launcher::testing {
namespace {

using startup::Snapshot;
using startup::SnapshotRow;

// Searches group 0 only and yields null when the row is absent, which the tests use to assert that
// an action is not offered. The pointer refers into the snapshot, so it must not outlive it.
const SnapshotRow* row(const Snapshot& s, uint32_t id) { return startup::find_row(s, 0, id); }

// Gives the row's place in the shown order. A missing row yields rows.size() instead of an error,
// so an order check should also fail for absent rows: two missing rows compare as size against
// size + 1, which is not equal.
size_t position(const Snapshot& s, uint32_t id) {
  return static_cast<size_t>(
      std::find_if(s.rows.begin(), s.rows.end(), [id](const SnapshotRow& r) { return r.group == 0 && r.id == id; }) -
      s.rows.begin());
}

class SnapshotTest : public OwnerTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use context() and
  // configuration() without checking creation again.
  void SetUp() override { ASSERT_TRUE(create()); }
  std::shared_ptr<Snapshot> build() { return build_launcher_snapshot(context(), 0, 0); }
  // Slot 0 is Native and slot 1 is Vulkan. The tests use 0 for not yet known, 1 for usable and 3
  // for failed. The text is cleared as well, so a failed renderer shows the builder's default
  // wording unless a test sets its own.
  void statuses(uint8_t native, uint8_t vulkan) {
    configuration().graphics_status.renderer_status[0] = {native, L""};
    configuration().graphics_status.renderer_status[1] = {vulkan, L""};
  }
};

TEST_F(SnapshotTest, AChecksShowsCheckingAndOffersNoRetry) {
  statuses(3, 3);  // an older failure must not show while the new selection is checked
  configuration().graphics_pending = 1;
  std::shared_ptr<Snapshot> s = build();
  ASSERT_TRUE(s);
  for (const RendererStatus& status : s->renderer_status) {
    EXPECT_EQ(status.availability, 0);
    EXPECT_EQ(status.text, L"Checking the selected configuration...");
  }
  EXPECT_EQ(row(*s, kRetryGraphicsAction), nullptr);
  // Play is held back while the check runs, but no reason is given, since there is nothing for the
  // user to correct.
  EXPECT_EQ(s->play_ready, 0);
  EXPECT_EQ(s->play_blocked_text, L"");
}

TEST_F(SnapshotTest, RetryIsOfferedOnlyOnceEveryRendererIsKnown) {
  configuration().graphics_pending = 0;
  // Vulkan has already failed, yet Native is still 0, so the action stays hidden. With 1 and 3
  // below, both results are in and it appears.
  statuses(0, 3);
  EXPECT_EQ(row(*build(), kRetryGraphicsAction), nullptr);
  statuses(1, 3);
  // Held in a variable because the rows are dereferenced over several statements; a temporary from
  // build() would be gone after the first one.
  const std::shared_ptr<Snapshot> s = build();
  ASSERT_NE(row(*s, kRetryGraphicsAction), nullptr);
  EXPECT_EQ(row(*s, kRetryGraphicsAction)->control, startup::kButton);
  EXPECT_EQ(row(*s, kRetryGraphicsAction)->label, L"Retry graphics detection");
}

TEST_F(SnapshotTest, AnUnusableSavedRendererExplainsItself) {
  configuration().graphics_pending = 0;
  statuses(1, 3);
  std::shared_ptr<Snapshot> s = build();
  const SnapshotRow* api = row(*s, kApiRow);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->unavailable_text, L"The selected renderer is unavailable.");
  // Key 0 means that no choice is selected; real choices count from 1.
  EXPECT_EQ(api->selected_key, 0u);
  EXPECT_EQ(api->value_text, L"Vulkan");  // shown, though it cannot be selected
  EXPECT_EQ(api->enabled, 1);             // Native can still be chosen

  configuration().graphics_status.renderer_status[1].text = L"No Vulkan device.";
  // Replacing s releases the test's hold on the old snapshot, so api must not be used after this
  // line and the row is looked up again.
  s = build();
  EXPECT_EQ(row(*s, kApiRow)->unavailable_text, L"No Vulkan device.");
}

TEST_F(SnapshotTest, ASavedDisplayThatIsGoneKeepsItsNameAndOffersTheFirst) {
  configuration().selection.display_device_name = L"\\\\.\\DISPLAY9";
  const std::shared_ptr<Snapshot> s = build();
  const SnapshotRow* display = row(*s, kDisplayRow);
  ASSERT_NE(display, nullptr);
  // DISPLAY9 matches neither of the two listed displays, so nothing is selected and the saved
  // device name stands in for a label.
  EXPECT_EQ(display->selected_key, 0u);
  EXPECT_EQ(display->value_text, L"\\\\.\\DISPLAY9");
  ASSERT_EQ(display->choices.size(), 2u);
  EXPECT_EQ(display->choices[1].label, L"Display 2 (Right)");
  EXPECT_EQ(display->choices[1].detail, kDisplay2);
  ASSERT_NE(row(*s, kFirstDisplayAction), nullptr);
  EXPECT_EQ(row(*s, kFirstDisplayAction)->label, L"Select the first available OS display");
  // The present display is selected and needs no action.
  configuration().selection.display_device_name = kDisplay2;
  const std::shared_ptr<Snapshot> present = build();
  // The key is the position plus one: kDisplay2 is choices[1], hence 2.
  EXPECT_EQ(row(*present, kDisplayRow)->selected_key, 2u);
  EXPECT_EQ(row(*present, kFirstDisplayAction), nullptr);
}

TEST_F(SnapshotTest, TheGpuRowFollowsTheRendererAndThePreference) {
  ASSERT_TRUE(apply(1));
  configuration().selection.api = 0;
  EXPECT_EQ(row(*build(), kGpuRow), nullptr);  // Native with "auto"

  // An explicit preference brings the row back even though Native is still the saved API.
  configuration().selection.gpu_preference = L"fedcba9876543210fedcba9876543210";
  std::shared_ptr<Snapshot> s = build();
  const SnapshotRow* gpu = row(*s, kGpuRow);
  ASSERT_NE(gpu, nullptr);
  ASSERT_EQ(gpu->choices.size(), 3u);
  EXPECT_EQ(gpu->choices[0].label, L"Automatic (high performance)");
  EXPECT_EQ(gpu->choices[0].detail, L"auto");
  // Automatic takes key 1 and the two listed GPUs take 2 and 3; this identifier belongs to the
  // last one.
  EXPECT_EQ(gpu->selected_key, 3u);
  EXPECT_EQ(row(*s, kAutomaticGpuAction), nullptr);
  // Rendering GPU stands directly after the backend's Resolution row.
  EXPECT_EQ(position(*s, kGpuRow), position(*s, kResolutionRow) + 1);
  EXPECT_LT(position(*s, kDisplayRow), position(*s, kResolutionRow));

  configuration().selection.gpu_preference = L"0000";  // a GPU that is not listed
  s = build();
  EXPECT_EQ(row(*s, kGpuRow)->selected_key, 0u);
  ASSERT_NE(row(*s, kAutomaticGpuAction), nullptr);
  EXPECT_EQ(row(*s, kAutomaticGpuAction)->label, L"Use automatic GPU selection");
}

TEST_F(SnapshotTest, PlayNeedsASelectedResolution) {
  ASSERT_TRUE(apply(1));
  ASSERT_EQ(current()->state, 1);
  EXPECT_TRUE(startup::play_allowed(*current()));
  // Changes the scripted backend's answer after the graphics result was applied. The snapshot
  // returned by current() was built from the earlier answer, so a new build is needed to see Play
  // blocked.
  script_.rows[0].selected_key = 0;
  const std::shared_ptr<Snapshot> s = build();
  EXPECT_EQ(s->play_ready, 0);
  EXPECT_EQ(s->state, 0);
  EXPECT_EQ(s->play_blocked_text, L"Choose a supported resolution.");
}

TEST_F(SnapshotTest, TheNativeFallbackIsNoticed) {
  GraphicsStatusRecord g = ready_result(1);
  // The saved API stays Vulkan while the result reports Native as the renderer in effect; that
  // difference produces the notice.
  g.effective_renderer = 0;
  g.renderer_status[1] = {3, L"No Vulkan device."};
  ASSERT_TRUE(apply_launcher_graphics_result(std::move(g)));
  EXPECT_EQ(current()->notice, L"Using the available Native renderer; the saved API preference is retained.");
  EXPECT_EQ(current()->state, 1);  // the backend's description allowed Play on Native
  // A status message is appended after the fallback notice with one space between them, so neither
  // hides the other.
  context().status_text = L"Settings saved.";
  EXPECT_EQ(build()->notice,
            L"Using the available Native renderer; the saved API preference is retained. Settings saved.");
}

TEST_F(SnapshotTest, AReservedBackendRowFailsTheBuildAndTheHostKeepsItsSnapshot) {
  ASSERT_TRUE(apply(1));
  std::shared_ptr<const Snapshot> shown;
  ASSERT_EQ(configuration().bridge->current_snapshot(shown), 0);
  const uint64_t revision = configuration().snapshot_counter;
  SnapshotRow reserved;
  reserved.group = 0;
  // This id belongs to the owner's own display action, so a backend row in group 0 may not claim
  // it. It is the 4098 in the logged message.
  reserved.id = kFirstDisplayAction;
  reserved.control = startup::kButton;
  reserved.label = L"Pick";
  reserved.enabled = 1;
  script_.rows.push_back(reserved);
  EXPECT_EQ(build(), nullptr);
  EXPECT_EQ(files_.count("Launcher game settings projection refused reserved field: owner=0 key=4098"), 1u);
  EXPECT_EQ(configuration().snapshot_counter, revision + 1);  // the failed build used its revision
  std::shared_ptr<const Snapshot> still;
  ASSERT_EQ(configuration().bridge->current_snapshot(still), 0);
  // Compares shared pointers, so the host must still hold the very same object and not an equal
  // rebuilt one.
  EXPECT_EQ(still, shown);
  script_.rows.pop_back();
  // Revisions are not reused after a failure: from counter 7, the refused build takes 8 and this
  // one gets 9.
  EXPECT_EQ(build()->revision, revision + 2);
}

TEST_F(SnapshotTest, TheDescribeRequestCarriesTheMatchingCatalog) {
  startup::SettingsDescribeRequest request = build_describe_request(context());
  EXPECT_EQ(request.epoch, 1u);
  EXPECT_EQ(request.renderer_fallback, 0);
  EXPECT_EQ(request.renderer_status[1].text, L"Checking the selected configuration...");
  // No graphics result has been applied yet, so there is no adapter index to pass on and -1 stands
  // for none.
  EXPECT_EQ(request.adapter_index, -1);
  EXPECT_EQ(request.catalog_matches, 0);
  EXPECT_EQ(request.desktop_mode, (DisplayModeRecord{1920, 1080, 32, 60}));  // the OS display's
  EXPECT_EQ(request.gpu_preference, L"auto");

  GraphicsStatusRecord g = ready_result(1);
  g.native_index = 1;
  // Chosen to differ from the OS display's 1920x1080 at 60, so the check below can tell which
  // source filled the request.
  g.desktop_mode = {2560, 1440, 32, 144};
  g.capabilities.known = 1;
  g.capabilities.max_anisotropy = 16;
  ASSERT_TRUE(apply_launcher_graphics_result(std::move(g)));
  request = build_describe_request(context());
  EXPECT_EQ(request.renderer_fallback, 1);
  EXPECT_EQ(request.catalog_matches, 1);
  EXPECT_EQ(request.adapter_index, 1);
  EXPECT_EQ(request.desktop_mode, (DisplayModeRecord{2560, 1440, 32, 144}));
  EXPECT_EQ(request.modes.size(), 2u);
  EXPECT_EQ(request.capabilities.max_anisotropy, 16u);
  EXPECT_EQ(script_.last_request.adapter_index, 1);  // what the backend was last asked with
}

// One expected mapping: a control, the page and index it is mirrored at, and the group and id its
// row must get.
struct KeyCase {
  MirroredControl control;
  uint32_t page;
  uint32_t index;
  RowKey key;
};

// Some controls and actions have fixed ids in group 0, whatever their page: 27911 on page 3 gives
// {0, 6}. Others combine page and control as ((page + 1) << 16) | control, so 1023 (0x3FF) gives
// 0x203FF on page 1 and 0x403FF on page 3. Pages 1, 3 and 4 map to groups 2, 1 and 3. Control 1002
// appears twice because the game dialog's on page 0 has a fixed key, while the embedded one on
// page 4 gets 0x503EA.
const KeyCase kKeys[] = {
    {{0, ControlOwner::kGameDialog, 10}, 0, 0, {0, 7}},
    {{0, ControlOwner::kGameDialog, 11}, 0, 1, {0, 8}},
    {{0, ControlOwner::kGameDialog, 12}, 4, 3, {3, 0x70000404}},
    {{27911, ControlOwner::kEmbeddedDialog, 0}, 3, 0, {0, 6}},
    {{1002, ControlOwner::kGameDialog, 0}, 0, 0, {0, 4}},
    {{1000, ControlOwner::kGameDialog, 0}, 0, 0, {0, 3}},
    {{1001, ControlOwner::kGameDialog, 0}, 0, 0, {0, 5}},
    {{1023, ControlOwner::kGameDialog, 0}, 1, 0, {2, 0x203FF}},
    {{1023, ControlOwner::kGameDialog, 0}, 3, 0, {1, 0x403FF}},
    {{27955, ControlOwner::kEmbeddedDialog, 0}, 4, 0, {3, 0x56D33}},
    {{1002, ControlOwner::kEmbeddedDialog, 0}, 4, 0, {3, 0x503EA}},
    {{27937, ControlOwner::kHiddenApi, 0}, 0, 0, {0, 1}},
    {{27936, ControlOwner::kHiddenGpu, 0}, 0, 0, {0, 2}},
    {{27939, ControlOwner::kHiddenResolution, 0}, 0, 0, {0, 4}},
};

TEST(NativeControlKey, MapsControlsAndActionsToRowKeys) {
  for (const KeyCase& c : kKeys) {
    // Names the failing table entry, since every case shares the one expectation below.
    SCOPED_TRACE(::testing::Message() << "control " << c.control.control << " action " << c.control.action << " page "
                                    << c.page);
    EXPECT_EQ(native_control_key(c.control, c.page, c.index), c.key);
  }
}

// The second argument is the longest accepted length in UTF-16 units, inclusive, and the third
// says whether empty text is accepted.
TEST(TextIsValid, CountsUnitsAndRefusesBrokenSurrogates) {
  EXPECT_TRUE(text_is_valid(L"", 4, true));
  EXPECT_FALSE(text_is_valid(L"", 4, false));
  EXPECT_TRUE(text_is_valid(L"abcd", 4, false));
  EXPECT_FALSE(text_is_valid(L"abcde", 4, false));
  // The explicit length of 3 keeps the embedded null in the string; built from the literal alone,
  // it would end after "a" and pass.
  EXPECT_FALSE(text_is_valid(std::wstring(L"a\0b", 3), 4, false));
  // A surrogate pair counts as two units, so it exactly fills a limit of 2. The cases below break
  // the pair: a high half at the end, the halves reversed, and a high half before an ordinary
  // letter.
  EXPECT_TRUE(text_is_valid(L"\xD83D\xDE00", 2, false));
  EXPECT_FALSE(text_is_valid(L"\xD83D", 4, false));
  EXPECT_FALSE(text_is_valid(L"\xDE00\xD83D", 4, false));
  EXPECT_FALSE(text_is_valid(L"\xD83Dx", 4, false));
}

// The fields are width, height, bit depth and refresh rate. The flag admits a size of 0 by 0 only,
// so 640 by 0 is refused even with it set. The limits 65536 and 10000 are inclusive, a refresh
// rate of 0 is accepted, and a depth of 24 is refused where 16 and 32 pass.
TEST(ValidateDisplayMode, KeepsModesInBounds) {
  EXPECT_TRUE(validate_display_mode({0, 0, 32, 0}, true));
  EXPECT_FALSE(validate_display_mode({0, 0, 32, 0}, false));
  EXPECT_TRUE(validate_display_mode({65536, 1, 16, 10000}, false));
  EXPECT_FALSE(validate_display_mode({65537, 1, 16, 0}, false));
  EXPECT_FALSE(validate_display_mode({640, 0, 32, 0}, true));
  EXPECT_FALSE(validate_display_mode({640, 480, 24, 0}, false));
  EXPECT_FALSE(validate_display_mode({640, 480, 32, 10001}, false));
}

}  // namespace
}  // namespace vorla::launcher::testing
