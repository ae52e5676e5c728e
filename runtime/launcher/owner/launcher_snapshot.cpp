/*
 * Turns the launcher's live configuration into one numbered snapshot of header, rows and Play
 * state for the host window. Building starts with the header, because the later steps read the
 * renderer statuses stored there. The graphics rows follow, and then the remaining rows come
 * either from the settings backend, when one is set, or from the game's own dialogs. The finished
 * snapshot must show a chosen resolution before Play stays ready, and must pass validation before
 * it is handed out. The functions at the end check incoming graphics records and give mirrored
 * controls their row keys.
 */
#include "runtime/launcher/owner/launcher_snapshot.h"

#include <windows.h>

#include <algorithm>
#include <set>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/game_dialog_mirror.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

using startup::Snapshot;
using startup::SnapshotChoice;
using startup::SnapshotRow;

// These limits bound what validate_graphics_status accepts. Text lengths are counted in wchar_t
// units, so a surrogate pair uses two of them.
constexpr size_t kLongText = 4096;
constexpr size_t kMostGpus = 256;
constexpr size_t kMostGpuIdentifier = 128;
constexpr size_t kMostGpuLabel = 1024;
constexpr size_t kMostDisplayName = 256;
constexpr size_t kMostModes = 16384;
constexpr uint32_t kMostModeSide = 65536;
constexpr uint32_t kMostRefresh = 10000;
constexpr uint32_t kMultisampleBits = 0x1FFFD;  // bit 0 and bits 2 to 16

// Availability 0 (still being checked) counts as usable along with 1, so a renderer stays
// selectable until its check has ended badly. Values 2 and above are not usable.
bool usable(uint8_t availability) { return availability <= 1; }

// Looks up the selected display among the ones the system reported; null when it is not there. The
// exact comparison matches how add_choice_row finds its selected choice, while the case-blind one
// serves the mode lookup for the backend.
const OsDisplayRecord* find_display(const LauncherConfiguration& c, bool ignore_case) {
  for (const OsDisplayRecord& display : c.os_displays) {
    if (ignore_case ? display_names_equal(display.device_name, c.selection.display_device_name)
                    : display.device_name == c.selection.display_device_name)
      return &display;
  }
  return nullptr;
}

// The status entry's text, or the generic one when it has none.
std::wstring unavailable_renderer_text(const RendererStatus& status, uint32_t language) {
  return status.text.empty() ? owner_text(OwnerText::kRendererUnavailable, language) : status.text;
}

// Copies the identity and renderer state into the snapshot. It has to run before the other fill
// steps, since they read s.renderer_status instead of the raw record and so see the checking state
// set here.
void fill_header(const LauncherContext& context, Snapshot& s, uint32_t language) {
  const LauncherConfiguration& c = *context.configuration;
  const GraphicsStatusRecord& g = c.graphics_status;
  s.epoch = c.epoch;
  s.revision = c.snapshot_counter;
  s.graphics_generation = g.generation;
  s.saved_renderer = c.selection.api;
  s.renderer_fallback = g.effective_renderer_known;
  s.effective_renderer = g.effective_renderer;
  s.display_name = c.selection.display_device_name;
  for (size_t renderer = 0; renderer < s.renderer_status.size(); ++renderer) {
    const RendererStatus& reported = g.renderer_status[renderer];
    // The reported text and its message are paired by the same index, so the two arrays must keep
    // the same renderer order.
    s.renderer_status[renderer] = {reported.availability,
                                   shown_discovery_text(reported.text, g.renderer_messages[renderer], language)};
  }
  if (c.graphics_pending)
    for (RendererStatus& status : s.renderer_status) status = {0, owner_text(OwnerText::kChecking, language)};

  s.notice = context.status_text;
  // The notice gains a prefix when the renderer in effect is known and differs from the saved one.
  // An existing status text is kept after it, separated by a space. During a pending check the
  // prefix is left out, as the result may still change.
  if (g.effective_renderer_known && g.effective_renderer != c.selection.api && !c.graphics_pending) {
    std::wstring notice = owner_text(OwnerText::kUsingNative, language);
    if (!context.status_text.empty()) notice += L" " + context.status_text;
    s.notice = std::move(notice);
  }
}

// Adds the renderer, display and GPU rows, followed by buttons that appear when a saved choice
// cannot be honoured. Choice keys start at 1 because add_choice_row treats key 0 as nothing
// selected.
void add_graphics_rows(const LauncherContext& context, Snapshot& s, uint32_t language) {
  const LauncherConfiguration& c = *context.configuration;
  const GraphicsStatusRecord& g = c.graphics_status;
  const RendererStatus& native = s.renderer_status[kNativeRenderer];
  const RendererStatus& vulkan = s.renderer_status[kVulkanRenderer];

  const wchar_t* native_label = owner_host_description().native_renderer_label;
  std::vector<SnapshotChoice> apis;
  apis.push_back({1, owner_text(OwnerText::kVulkan, language), L"vulkan", usable(vulkan.availability)});
  apis.push_back({2, native_label ? native_label : owner_text(OwnerText::kNativeRenderer, language), L"native",
                  usable(native.availability)});
  add_choice_row(s, kApiRow, owner_text(OwnerText::kGraphicsApi, language), std::move(apis),
                 c.selection.api == 1 ? L"vulkan" : L"native", true);
  // This writes to the last row added, so it must stay directly after the renderer row and before
  // the display row is pushed.
  const RendererStatus& saved = c.selection.api == 1 ? vulkan : native;
  if (!usable(saved.availability)) s.rows.back().unavailable_text = unavailable_renderer_text(saved, language);

  std::vector<SnapshotChoice> displays;
  for (const OsDisplayRecord& display : c.os_displays)
    displays.push_back({displays.size() + 1, shown_display_label(display, language), display.device_name, 1});
  add_choice_row(s, kDisplayRow, owner_text(OwnerText::kDisplay, language), std::move(displays),
                 c.selection.display_device_name, true);

  // The GPU row also appears under the native renderer when a specific GPU is stored, so that the
  // stored preference remains visible and can be changed.
  if (c.selection.api == 1 || c.selection.gpu_preference != L"auto") {
    std::vector<SnapshotChoice> gpus;
    gpus.push_back({1, owner_text(OwnerText::kAutomaticGpu, language), L"auto", 1});
    for (const GpuRecord& gpu : g.gpus) gpus.push_back({gpus.size() + 1, gpu.label, gpu.identifier, 1});
    add_choice_row(s, kGpuRow, owner_text(OwnerText::kRenderingGpu, language), std::move(gpus),
                   c.selection.gpu_preference, true);
  }

  // Uses the same exact comparison as the display row, so the button appears just when that row
  // has no selected key.
  if (find_display(c, false) == nullptr)
    add_action_row(s, 0, kFirstDisplayAction, owner_text(OwnerText::kSelectFirstDisplay, language));

  if (c.selection.gpu_preference != L"auto") {
    const bool listed = std::any_of(g.gpus.begin(), g.gpus.end(),
                                    [&](const GpuRecord& gpu) { return gpu.identifier == c.selection.gpu_preference; });
    // A stored GPU cannot be honoured when Vulkan is unusable or the GPU is no longer listed;
    // either case offers the way back to the automatic choice.
    if (!usable(vulkan.availability) || !listed)
      add_action_row(s, 0, kAutomaticGpuAction, owner_text(OwnerText::kUseAutomaticGpu, language));
  }

  // Retry is offered once both checks have settled and at least one went badly. With statuses 1
  // and 3 the button appears; with 0 and 3 it waits for the first renderer.
  const bool any_checking = native.availability == 0 || vulkan.availability == 0;
  const bool any_bad = !usable(native.availability) || !usable(vulkan.availability);
  if (!c.graphics_pending && !any_checking && any_bad)
    add_action_row(s, 0, kRetryGraphicsAction, owner_text(OwnerText::kRetryGraphics, language));
}

// Tells whether a row from the backend would clash with one the launcher makes itself. Groups 1
// and 2 belong to mirrored dialog controls, and the listed group 0 ids to the graphics rows. Other
// group 0 ids, such as the resolution row, and other groups may come from the backend.
bool reserved_backend_row(const SnapshotRow& row) {
  if (row.group == 1 || row.group == 2) return true;
  if (row.group != 0) return false;
  switch (row.id) {
    case kApiRow:
    case kGpuRow:
    case kDisplayRow:
    case kAutomaticGpuAction:
    case kFirstDisplayAction:
    case kRetryGraphicsAction:
      return true;
    default:
      return false;
  }
}

bool capabilities_valid(const CapabilitySummary& caps) {
  if (caps.texture32 > 2 || caps.triple > 2 || caps.trilinear > 2 || caps.anisotropic > 2) return false;
  for (const MultisampleEntry& entry : caps.multisample) {
    // What is supported must be a subset of what is listed, and the next test requires bit 0 in
    // both. Listed 0x5 with supported 0x1 passes; listed 0x3 fails because bit 1 is outside the
    // mask, and listed 0x1 with supported 0x5 fails the subset test.
    if ((entry.listed & ~kMultisampleBits) != 0 || (entry.supported & ~entry.listed) != 0) return false;
    if ((entry.listed & 1) == 0 || (entry.supported & 1) == 0) return false;
  }
  // A summary marked unknown must leave these fields at zero, so that no reader can take leftover
  // values for measured ones.
  if (caps.known == 0 && (caps.texture_filter_caps != 0 || caps.max_anisotropy != 0 ||
                          caps.vertex_shader_version != 0 || caps.pixel_shader_version != 0 || caps.trilinear != 0 ||
                          caps.anisotropic != 0))
    return false;
  return true;
}

// The form's state while it mirrors the game's own dialogs.
void fill_game_dialog_state(const LauncherContext& context, Snapshot& s, uint32_t language) {
  // Play depends here on the state of the game's own dialogs: it must be 1, with no request or
  // save under way, no failed save and no quit requested.
  const LauncherConfiguration& c = *context.configuration;
  const bool checking = c.graphics_pending != 0;
  s.original_settings_override = 0;
  s.original_settings_state = original_launcher_state(context);
  s.original_settings_text =
      s.original_settings_state == 1   ? L""
      : s.original_settings_state == 0 ? owner_text(OwnerText::kWaitingForOriginalLauncher, language)
                                       : shown_discovery_text(c.graphics_status.native_binding_text,
                                                              c.graphics_status.native_binding_message, language);
  s.play_ready = s.original_settings_state == 1 && context.original_settings_phase != kOriginalRequested &&
                         !original_settings_busy(context) && c.save_failures == 0 && !c.quit_requested
                     ? 1
                     : 0;
  // State 3 is quitting, 2 is Play requested, 1 is ready and 0 is not ready. Quitting outranks a
  // Play request.
  s.state = c.quit_requested ? 3 : c.play_requested ? 2 : s.play_ready;

  const GraphicsStatusRecord& g = c.graphics_status;
  // The status that matters is that of the renderer in effect; the saved one stands in until the
  // effective one is known.
  const uint8_t effective = g.effective_renderer_known ? g.effective_renderer : c.selection.api;
  const RendererStatus& status = s.renderer_status[effective == 1 ? kVulkanRenderer : kNativeRenderer];
  const bool bad = !checking && status.availability > 1;
  // One reason is shown at a time, and the order sets its priority: a failed save comes first, as
  // it blocks Play whatever the dialogs report. The last branch covers a dialog that exists but is
  // not ready yet.
  if (!s.play_ready) {
    if (c.save_failures != 0)
      s.play_blocked_text = owner_text(OwnerText::kSettingNotSaved, language);
    else if (original_settings_busy(context))
      s.play_blocked_text = owner_text(OwnerText::kWaitingForOriginalSave, language);
    else if (bad)
      s.play_blocked_text = unavailable_renderer_text(status, language);
    else if (context.game_dialog == nullptr)
      s.play_blocked_text = owner_text(OwnerText::kSettingsAvailableMeanwhile, language);
    else if (checking)
      s.play_blocked_text = owner_text(OwnerText::kDiscoveryPending, language);
    else
      s.play_blocked_text = owner_text(OwnerText::kWaitingForOriginalGraphics, language);
  } else if (status.availability != 1) {
    // Play is allowed here, but the renderer is still being checked or has a problem, so its
    // status text is shown alongside the ready state.
    s.play_blocked_text = status.text;
  }
}

}  // namespace

// Adds a drop-down row to group 0 and selects the choice whose detail equals selected_value. The
// detail is the stored value, while the label is what the user sees.
void add_choice_row(Snapshot& snapshot, uint32_t id, const std::wstring& label, std::vector<SnapshotChoice> choices,
                    const std::wstring& selected_value, bool require_enabled) {
  const uint32_t language = current_ui_language();
  SnapshotRow row;
  row.group = 0;
  row.id = id;
  row.page = 0;
  row.control = startup::kDropDown;
  row.label = label;
  row.value_kind = 1;
  row.choices = std::move(choices);
  for (const SnapshotChoice& choice : row.choices) {
    // The first matching choice wins. An available one is selected by key; an unavailable one
    // leaves the key at 0 and shows its label as plain text, so the row still names the saved
    // setting.
    if (choice.detail != selected_value) continue;
    if (choice.available)
      row.selected_key = choice.key;
    else
      row.value_text = choice.label;
    break;
  }
  // With no match the raw stored value is shown. If the preference is "X" and the list holds just
  // "auto", the row has key 0 and the text "X".
  if (row.selected_key == 0 && row.value_text.empty()) row.value_text = selected_value;
  const bool any_available =
      std::any_of(row.choices.begin(), row.choices.end(), [](const SnapshotChoice& c) { return c.available != 0; });
  row.enabled = require_enabled && any_available ? 1 : 0;
  if (!row.enabled) row.unavailable_text = owner_text(OwnerText::kWaitingForCapability, language);
  snapshot.rows.push_back(std::move(row));
}

// Moves the GPU row to just behind the resolution row and keeps the order of the others. Nothing
// happens when either row is absent or the GPU row already comes later.
void move_gpu_row_after_resolution(std::vector<SnapshotRow>& rows) {
  auto key_is = [](uint32_t id) { return [id](const SnapshotRow& r) { return r.group == 0 && r.id == id; }; };
  const auto gpu = std::find_if(rows.begin(), rows.end(), key_is(kGpuRow));
  const auto resolution = std::find_if(rows.begin(), rows.end(), key_is(kResolutionRow));
  if (gpu == rows.end() || resolution == rows.end() || gpu > resolution) return;
  // Rotating left by one over this range turns GPU, A, resolution into A, resolution, GPU. The end
  // is one past the resolution row, so rows after it do not move.
  std::rotate(gpu, gpu + 1, resolution + 1);
}

void add_action_row(Snapshot& snapshot, uint8_t group, uint32_t id, const std::wstring& label) {
  SnapshotRow row;
  row.group = group;
  row.id = id;
  row.page = 0;
  row.control = startup::kButton;
  row.label = label;
  row.enabled = 1;
  snapshot.rows.push_back(std::move(row));
}

// Gathers what the backend needs to describe its settings. Display modes come from the system list
// first and are replaced by the graphics catalog when that catalog belongs to the current
// selection.
startup::SettingsDescribeRequest build_describe_request(const LauncherContext& context) {
  const LauncherConfiguration& c = *context.configuration;
  const GraphicsStatusRecord& g = c.graphics_status;
  const bool checking = c.graphics_pending != 0;
  startup::SettingsDescribeRequest request;
  // The request's epoch is the serial of the selection, not the configuration epoch that the
  // snapshot header carries.
  request.epoch = c.selection.serial;
  request.graphics_generation = g.generation;
  request.saved_renderer = c.selection.api;
  // During a check the earlier result is hidden from the backend, which also keeps
  // project_backend_settings from making Play ready.
  request.renderer_fallback = checking ? 0 : g.effective_renderer_known;
  request.effective_renderer = g.effective_renderer;
  request.renderer_status = g.renderer_status;
  if (checking)  // the backend reads this text, so it stays in English
    for (RendererStatus& status : request.renderer_status)
      status = {0, owner_text(OwnerText::kChecking, kLanguageEnglish)};
  request.display_name = c.selection.display_device_name;
  request.gpu_preference = c.selection.gpu_preference;

  // Ignoring case here lets a stored name that differs just in case still find its modes. If no
  // display matches, the mode fields keep their defaults.
  if (const OsDisplayRecord* display = find_display(c, true)) {
    request.desktop_mode = display->current_mode;
    request.modes = display->modes;
  }
  // The catalog counts only if it was made for this selection serial and this display and has a
  // real adapter index. A catalog with serial 4 is ignored once the selection is at serial 5, so
  // modes of an earlier choice never reach the backend.
  if (!checking && g.has_catalog && g.serial == c.selection.serial &&
      display_names_equal(g.catalog_display_name, c.selection.display_device_name) && g.native_index != -1) {
    request.adapter_index = g.native_index;
    request.desktop_mode = g.desktop_mode;
    request.modes = g.modes;
    request.catalog_matches = 1;
    // Capabilities are passed on only when the renderer in effect is known; otherwise they keep
    // their defaults.
    if (request.renderer_fallback) request.capabilities = g.capabilities;
  }
  return request;
}

// Adds the backend's rows and Play state to a snapshot that already holds the header and graphics
// rows. On false some rows may have been added, so the caller must discard the snapshot.
bool project_backend_settings(LauncherContext& context, Snapshot& s) {
  const LauncherConfiguration& c = *context.configuration;
  const uint32_t language = current_ui_language();
  const startup::SettingsDescribeRequest request = build_describe_request(context);
  startup::SettingsDescription description = c.settings_backend->describe_settings(request);
  s.original_settings_override = 1;
  s.original_settings_state = 0;
  s.original_settings_text.clear();

  const bool checking = c.graphics_pending != 0;
  // The backend's consent is not enough: saving must not have failed, no quit or check may be
  // under way, the renderer in effect must be known and the catalog must match the selection.
  s.play_ready = description.play_ready && c.save_failures == 0 && !c.quit_requested && !checking &&
                         request.renderer_fallback && request.catalog_matches
                     ? 1
                     : 0;
  s.state = c.quit_requested ? 3 : c.play_requested ? 2 : s.play_ready;

  // The first matching reason wins. A failed save outranks the backend's own text, and that text
  // outranks the launcher's renderer and catalog reasons.
  if (c.save_failures != 0) {
    s.play_blocked_text = owner_text(OwnerText::kSettingNotSaved, language);
  } else if (!description.play_ready && !description.play_blocked_text.empty()) {
    s.play_blocked_text = description.play_blocked_text;
  } else if (checking) {
    // No blocking text is needed during a check, because the header has already put the checking
    // text in each renderer status.
    s.play_blocked_text.clear();
  } else if (!request.renderer_fallback) {
    // The comparison serves as the index: entry 1 when the saved renderer is 1, otherwise entry 0.
    s.play_blocked_text = unavailable_renderer_text(s.renderer_status[request.saved_renderer == 1], language);
  } else if (!request.catalog_matches) {
    s.play_blocked_text = owner_text(OwnerText::kNoMatchingCatalog, language);
  }

  for (SnapshotRow& row : description.rows) {
    // One reserved row rejects the whole projection rather than being skipped, since it could
    // duplicate a key that the launcher uses for its own rows.
    if (reserved_backend_row(row)) {
      log_message(LogLevel::Error, "Launcher game settings projection refused reserved field: owner=%u key=%u",
                  static_cast<unsigned>(row.group), static_cast<unsigned>(row.id));
      return false;
    }
    s.rows.push_back(std::move(row));
  }
  // The graphics rows were added before the backend's, so the GPU row stands ahead of the
  // resolution row until this call.
  move_gpu_row_after_resolution(s.rows);
  return true;
}

// Builds a complete snapshot, or answers null when the backend's rows are refused or validation
// fails. Besides reading the context it advances the snapshot counter and resets the native
// bindings, so it changes state even when it answers null.
std::shared_ptr<Snapshot> build_launcher_snapshot(LauncherContext& context, uint64_t answered_serial,
                                                 uint8_t last_result) {
  LauncherConfiguration& c = *context.configuration;
  const uint32_t language = current_ui_language();
  if (!c.settings_backend) {
    // The hidden controls follow the game's dialogs before they are mirrored.
    sync_hidden_filtering_choice(context);
    refresh_resolution_choices(context);
  }
  // The counter advances before fill_header copies it as the revision. A failed build uses up its
  // number, so revisions rise but may have gaps.
  ++c.snapshot_counter;
  auto s = std::make_shared<Snapshot>();
  fill_header(context, *s, language);
  s->answered_serial = answered_serial;
  s->last_result = last_result;
  if (!c.settings_backend) fill_game_dialog_state(context, *s, language);
  // Cleared in both modes before any rows are built, so bindings from the previous snapshot do not
  // outlive it.
  c.native_bindings.clear();
  add_graphics_rows(context, *s, language);
  if (c.settings_backend) {
    if (!project_backend_settings(context, *s)) return nullptr;
  } else {
    refresh_native_option_availability(context);
    mirror_game_dialogs(context, *s);
  }

  // This check has to wait until the rows are complete, as the resolution row comes from the
  // backend or the mirrored dialogs. A missing or disabled row, or one with key 0, withdraws Play.
  const SnapshotRow* resolution = startup::find_row(*s, 0, kResolutionRow);
  if (s->play_ready && (resolution == nullptr || !resolution->enabled || resolution->selected_key == 0)) {
    s->play_ready = 0;
    // Just the ready state falls back to 0; a requested Play (2) or quit (3) stays as it is.
    if (s->state == 1) s->state = 0;
    s->play_blocked_text = owner_text(OwnerText::kChooseResolution, language);
  }
  if (!startup::validate_settings_snapshot(*s)) {
    log_message(LogLevel::Error, "Launcher startup adapter rejected its own snapshot: revision=%llu fields=%zu",
                static_cast<unsigned long long>(s->revision), s->rows.size());
    return nullptr;
  }
  return s;
}

// Compares by ordinal value without regard to case, so the user's locale has no influence. A
// failed call returns 0, which differs from CSTR_EQUAL and therefore counts as not equal.
bool display_names_equal(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Gives a mirrored control its group and id. Controls with a fixed meaning share the well-known
// group 0 ids, whether they come from a hidden control or the game's dialog; the others get an id
// computed from their position or control number.
RowKey native_control_key(const MirroredControl& row, uint32_t page, uint32_t index) {
  if (row.control == 0) {
    if (row.action == 10) return {0, 7};
    if (row.action == 11) return {0, 8};
    // Rows without a control id are numbered by page and index: page 1, index 3 gives 0x70000104.
    // Each page has room for 256 indexes before its ids would run into the next page's.
    return {3, 0x70000001u + page * 256u + index};
  }
  if (row.control == 27911) return {0, kLanguageRow};
  switch (row.owner) {
    case ControlOwner::kHiddenApi:
      return {0, kApiRow};
    case ControlOwner::kHiddenGpu:
      return {0, kGpuRow};
    case ControlOwner::kHiddenResolution:
      return {0, kResolutionRow};
    case ControlOwner::kGameDialog:
      if (row.control == 1002) return {0, kResolutionRow};
      if (row.control == 1000) return {0, kDisplayRow};
      if (row.control == 1001) return {0, 5};
      break;
    case ControlOwner::kEmbeddedDialog:
      break;
  }
  // Embedded dialogs use group 3; for the rest, pages 1 and 2 use group 2 and other pages group 1.
  // The page sits above the low 16 bits of the control id, so control 1005 on page 2 becomes 3 *
  // 65536 + 1005 = 197613 and the same control on another page gets a different id.
  const uint8_t group = row.owner == ControlOwner::kEmbeddedDialog ? 3 : (page == 1 || page == 2) ? 2 : 1;
  return {group, (page + 1) * 65536u + (row.control & 0xFFFFu)};
}

// Accepts text within the length limit that has no embedded null and no unpaired surrogate. Empty
// text is decided by the flag alone.
bool text_is_valid(std::wstring_view text, size_t max_length, bool empty_allowed) {
  if (text.empty()) return empty_allowed;
  if (text.size() > max_length) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (unit == 0) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed at once by a low one: D83D DE00 passes, while D83D at
      // the end of the text fails. The low half is then skipped, so it does not reach the branch
      // that refuses a lone low surrogate.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// A size of 0 x 0 means no mode, and its depth and refresh are not examined. With just one side
// zero the mode is refused. A refresh of 0 is accepted.
bool validate_display_mode(const DisplayModeRecord& mode, bool zero_allowed) {
  if (mode.width == 0 && mode.height == 0) return zero_allowed;
  return mode.width >= 1 && mode.width <= kMostModeSide && mode.height >= 1 && mode.height <= kMostModeSide &&
         (mode.bits_per_pixel == 16 || mode.bits_per_pixel == 32) && mode.refresh <= kMostRefresh;
}

// Checks a graphics record field by field and refuses it whole at the first bad value. The
// effective renderer is tested only when marked as known, so its value carries no meaning
// otherwise.
bool validate_graphics_status(const GraphicsStatusRecord& g) {
  if (g.effective_renderer_known && g.effective_renderer > 1) return false;
  if (g.generation == 0) return false;
  for (const RendererStatus& status : g.renderer_status)
    if (status.availability > 4 || !text_is_valid(status.text, kLongText, true)) return false;
  if (g.native_binding_state > 4 || !text_is_valid(g.native_binding_text, kLongText, true)) return false;
  for (const DiscoveryMessage& message : g.renderer_messages)
    if (message.text >= DiscoveryText::kCount) return false;
  if (g.native_binding_message.text >= DiscoveryText::kCount) return false;
  if (g.gpus.size() > kMostGpus) return false;
  std::set<std::wstring> identifiers;
  for (const GpuRecord& gpu : g.gpus) {
    // The identifier "auto" is reserved for the automatic choice in the GPU row; a real GPU with
    // that name could not be told apart from it.
    if (!text_is_valid(gpu.identifier, kMostGpuIdentifier, false) || gpu.identifier == L"auto") return false;
    if (!text_is_valid(gpu.label, kMostGpuLabel, false)) return false;
    // Duplicates are refused because the selection is stored by identifier, and add_choice_row
    // would always pick the first of two equal ones.
    if (!identifiers.insert(gpu.identifier).second) return false;
  }
  if (!text_is_valid(g.catalog_display_name, kMostDisplayName, true)) return false;
  // An unknown desktop mode is 0 x 0 at the default 32 bits, as a new record has it.
  if (!validate_display_mode(g.desktop_mode, true)) return false;
  if (g.modes.size() > kMostModes) return false;
  for (const DisplayModeRecord& mode : g.modes)
    if (!validate_display_mode(mode, false)) return false;
  // A catalog must name its display and hold an adapter index other than -1, as
  // build_describe_request relies on both to match it to the selection.
  if (g.has_catalog && (g.catalog_display_name.empty() || g.native_index == -1)) return false;
  return capabilities_valid(g.capabilities);
}

}  // namespace vorla::launcher
