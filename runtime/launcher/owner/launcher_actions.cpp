// The owner's side of the settings window: the step that hands snapshots to
// the bridge and applies the window's actions one at a time, Play, quit and
// the first half of retirement.

#include <windows.h>

#include <memory>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/modern/launcher_pages.h"
#include "runtime/launcher/modern/modern_launcher.h"
#include "runtime/launcher/owner/game_dialog_binding.h"
#include "runtime/launcher/owner/game_dialog_actions.h"
#include "runtime/launcher/owner/graphics_requests.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/launcher_snapshot.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

using startup::HostAction;
using startup::Snapshot;

bool backend_mode(const LauncherConfiguration& c) { return c.settings_backend != nullptr; }

bool host_close_requested(const LauncherConfiguration& c) { return c.host_window.status().close_requested != 0; }

// Hands `snapshot` to the bridge as the answer to `serial`: true when the
// step may go on, false when it must stop here (kept for the next step, or
// the projection closed).
bool answer_with(LauncherContext& context, std::shared_ptr<Snapshot> snapshot, uint64_t serial) {
  LauncherConfiguration& c = *context.configuration;
  if (!snapshot) {
    close_launcher_projection(context, startup::kBadSnapshot);
    return false;
  }
  // The serial ties this snapshot to the action it answers, so the window gets the result and the
  // new form together.
  const uint8_t code = c.bridge->answer_action(serial, snapshot);
  if (code == startup::kBusy) {
    // A busy bridge is no failure. The snapshot is kept with its serial for hand_over_pending, and
    // the dirty flag is cleared because the kept snapshot already holds the current state.
    c.pending_snapshot = std::move(snapshot);
    c.pending_serial = serial;
    c.snapshot_dirty = 0;
    return false;
  }
  if (code != startup::kAccepted) {
    close_launcher_projection(context, code);
    return false;
  }
  // These move only once the bridge has accepted, so current_snapshot is the form the window's
  // next action refers to.
  c.answered_serial = serial;
  c.current_snapshot = std::move(snapshot);
  c.snapshot_dirty = 0;
  return true;
}

// A snapshot the bridge was busy for; false while it is still waiting.
bool hand_over_pending(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  if (!c.pending_snapshot) return true;
  // A pending serial of 0 marks a plain refresh; any other value is the answer still owed to that
  // action.
  const uint8_t code = c.pending_serial != 0 ? c.bridge->answer_action(c.pending_serial, c.pending_snapshot)
                                             : c.bridge->replace_snapshot(c.pending_snapshot);
  if (code == startup::kBusy) return false;
  if (code != startup::kAccepted) {
    close_launcher_projection(context, code);
    return false;
  }
  if (c.pending_serial != 0) c.answered_serial = c.pending_serial;
  // snapshot_dirty is left alone here: a change made while this snapshot was waiting is not in it
  // and still has to be published.
  c.current_snapshot = std::move(c.pending_snapshot);
  c.pending_serial = 0;
  return true;
}

// Reads the host's status: its failure or its close end the configuration.
void observe_host(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  const startup::host::HostStatus status = c.host_window.status();
  // Once Play has been forwarded, the window's closing or failure no longer means that the user
  // quits.
  if (!c.play_forwarded) {
    if (status.thread_state == 3 && !c.quit_requested)
      log_message(LogLevel::Error,
                  "Launcher CPU host failed after acceptance: phase=%u category=%u code=%u win32=%lu thread=%lu", 3u,
                  5u, status.failure_stage, static_cast<unsigned long>(status.failure_code),
                  static_cast<unsigned long>(status.thread_id));
    if (status.close_requested || status.thread_state == 3) c.quit_requested = 1;
  }
  // The remainder keeps the page within the six that exist: 7 becomes 1, for example. A page
  // change marks the form for publishing.
  const int32_t page = static_cast<int32_t>(status.page % 6);
  if (page != context.current_page) {
    context.current_page = page;
    c.snapshot_dirty = 1;
  }
}

// Pages 1 and 2 show the game's original settings: on them the owner asks
// the game's dialog for that dialog.
void open_original_settings_page(LauncherContext& context) {
  if (backend_mode(*context.configuration) || (context.current_page != 1 && context.current_page != 2)) return;
  // Only phase kOriginalNone asks, so a request under way is not repeated on each step and a
  // failed one is not retried without the user.
  if (context.original_settings_dialog == nullptr && context.original_settings_phase == kOriginalNone)
    open_original_settings(context, false);
}

void refresh_presentation(LauncherConfiguration& c) {
  auto presentation = std::make_shared<const startup::host::Presentation>(build_host_presentation());
  // If the host does not take the update, the flag stays set and the next step builds and offers
  // it again.
  if (c.host_window.update_presentation(std::move(presentation))) c.presentation_refresh_pending = 0;
}

uint8_t apply_backend_edit(LauncherContext& context, const HostAction& action) {
  LauncherConfiguration& c = *context.configuration;
  std::wstring message;
  // The backend writes the edit at once. On success the failure bit of an earlier edit is cleared,
  // which lets Play through again unless another bit is set.
  const uint8_t result = c.settings_backend->apply_change(build_describe_request(context), action, message);
  if (result == startup::kAccepted) {
    c.save_failures &= static_cast<uint8_t>(~kGameSettingSaveFailed);
    c.snapshot_dirty = 1;
    // A language change alters the window's titles and button labels, which are not part of the
    // snapshot, so they are rebuilt on the next step.
    if (action.kind == startup::kSetLanguage || (action.row_group == 0 && action.row_id == kLanguageRow))
      c.presentation_refresh_pending = 1;
    context.status_text = owner_text(OwnerText::kSettingsSaved);
    return result;
  }
  // Only kNotReady means that the value could not be stored, and only that withholds Play. Other
  // refusals concern the edit itself and just show the backend's message.
  if (result == startup::kNotReady)
    refuse_settings_persistence(context, message.empty() ? owner_text(OwnerText::kCouldNotSaveSettings) : message,
                                kGameSettingSaveFailed);
  else
    context.status_text = message;
  log_message(LogLevel::Error, "Launcher game settings edit refused: owner=%u key=%u result=%u",
              static_cast<unsigned>(action.row_group), static_cast<unsigned>(action.row_id),
              static_cast<unsigned>(result));
  return result;
}

// These rows are actions without a choice key, so they must be told apart from the choice rows
// below before an action is applied.
bool graphics_action_row(const HostAction& action) {
  return action.row_group == 0 && (action.row_id == kAutomaticGpuAction || action.row_id == kFirstDisplayAction ||
                                   action.row_id == kRetryGraphicsAction);
}

bool graphics_choice_row(const HostAction& action) {
  return action.row_group == 0 &&
         (action.row_id == kApiRow || action.row_id == kGpuRow || action.row_id == kDisplayRow);
}

}  // namespace

// The bit stays set until a save of the same kind succeeds, and apply_launcher_play drops a Play
// request while any bit is set. The result is always kNotReady, so callers can return it directly
// as their own.
uint8_t refuse_settings_persistence(LauncherContext& context, const std::wstring& text, uint8_t bit) {
  LauncherConfiguration& c = *context.configuration;
  c.save_failures |= bit;
  c.last_result = startup::kNotReady;
  c.snapshot_dirty = 1;
  context.status_text = text;
  log_message(LogLevel::Error, "Launcher settings persistence refused; Play withheld");
  return startup::kNotReady;
}

void close_launcher_projection(LauncherContext& context, uint8_t code) {
  LauncherConfiguration& c = *context.configuration;
  // From here on nothing more is published. The waiting snapshot is dropped, since the bridge
  // would not take it.
  c.projection_closed = 1;
  c.snapshot_dirty = 0;
  c.pending_snapshot.reset();
  c.pending_serial = 0;
  // During a requested Play, kNotReady is an expected end of the projection and is logged as
  // information only.
  log_message(c.play_requested && code == startup::kNotReady ? LogLevel::Info : LogLevel::Error,
              "Launcher startup projection closed: result=%u play_pending=%u", static_cast<unsigned>(code),
              static_cast<unsigned>(c.play_requested));
  // A Play that was requested but not yet forwarded must still finish. Retirement is then left to
  // apply_launcher_play, or to the next step once the request is dropped.
  if (!(c.play_requested && !c.play_forwarded)) begin_launcher_retirement(context);
}

void republish_launcher_snapshot(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  // At most one snapshot waits at a time. If one is already pending the dirty flag remains set,
  // and the newer state is built after the older one has been handed over.
  if (!c.snapshot_dirty || c.pending_snapshot || c.quit_requested || c.finished || c.projection_closed) return;
  std::shared_ptr<Snapshot> snapshot = build_launcher_snapshot(context, c.answered_serial, c.last_result);
  if (!snapshot) {
    close_launcher_projection(context, startup::kBadSnapshot);
    return;
  }
  const uint8_t code = c.bridge->replace_snapshot(snapshot);
  if (code == startup::kAccepted) {
    c.current_snapshot = std::move(snapshot);
    c.snapshot_dirty = 0;
  } else if (code == startup::kBusy) {
    c.pending_snapshot = std::move(snapshot);
    // Zero tells hand_over_pending to use replace_snapshot, since no action is waiting for this
    // form.
    c.pending_serial = 0;
    c.snapshot_dirty = 0;
  } else {
    close_launcher_projection(context, code);
  }
}

// May be called repeatedly. The first call shuts things down once, guarded by finished; each call
// then checks whether all work has ended and posts the finishing message if so.
void begin_launcher_retirement(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  if (!c.finished) {
    // result is still 0 when neither Play nor a cancel has been settled. It becomes 2 here, and
    // the backend is told to cancel exactly once.
    if (backend_mode(c) && !c.play_forwarded && c.result == 0) {
      c.result = 2;
      c.settings_backend->cancel();
    }
    c.finished = 1;
    if (!c.play_forwarded) c.quit_requested = 1;
    log_message(LogLevel::Debug, "Launcher CPU configuration retiring: epoch=%llu play_forwarded=%u",
                static_cast<unsigned long long>(c.epoch), static_cast<unsigned>(c.play_forwarded));
    // Nothing may be published after retirement begins, so both flags and the waiting snapshot are
    // cleared before the bridge is retired.
    c.snapshot_dirty = 0;
    c.presentation_refresh_pending = 0;
    c.pending_snapshot.reset();
    c.pending_serial = 0;
    if (context.own_window) KillTimer(context.own_window, kOwnerTimerId);
    c.host_window.request_close();
    c.bridge->retire_snapshot(c.epoch);
    // Cancel goes to the original settings dialog while it is open, otherwise to the startup
    // dialog. It is posted, so this call does not wait for the dialog, and cancel_posted keeps it
    // to one request.
    HWND cancel_target = context.original_settings_dialog ? context.original_settings_dialog : context.game_dialog;
    if (!c.play_forwarded && cancel_target && !context.cancel_posted) {
      context.cancel_posted = 1;
      if (!PostMessageW(cancel_target, WM_COMMAND, IDCANCEL, 0))
        log_message(LogLevel::Error, "Launcher original Cancel request refused: win32=%lu",
                    static_cast<unsigned long>(GetLastError()));
    }
  }
  // Any dialog or running operation holds back the finishing message. Whatever ends last has to
  // call this function again, as apply_renderer_choice does after its apply.
  const bool idle = !context.game_dialog && !context.original_settings_dialog && c.busy_count == 0 &&
                    !context.dialog_import_running && !c.step_running && !c.renderer_apply_in_progress &&
                    !c.save_in_progress;
  if (idle && context.own_window && !PostMessageW(context.own_window, kFinishRetirementMessage, 0, 0))
    log_message(LogLevel::Error, "Launcher CPU retirement message refused: win32=%lu",
                static_cast<unsigned long>(GetLastError()));
}

void quit_launcher_configuration(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  // Settled before the callback runs; begin_launcher_retirement then finds result set and does not
  // cancel the backend a second time.
  if (backend_mode(c) && c.result == 0) {
    c.result = 2;
    c.settings_backend->cancel();
  }
  if (c.step_callback) {
    // The flag marks the time spent inside the callback and is cleared on both ways out. An
    // exception passes on to the caller, and retirement is then not begun here.
    c.step_callback_running = 1;
    try {
      c.step_callback();
    } catch (...) {
      c.step_callback_running = 0;
      throw;
    }
    c.step_callback_running = 0;
  }
  begin_launcher_retirement(context);
}

void apply_launcher_play(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  if (c.play_forwarded || c.finished) return;
  // A close that arrived after Play was pressed wins over it. The host is asked directly because
  // the step's own reading may be older.
  if (c.quit_requested || host_close_requested(c)) {
    c.quit_requested = 1;
    quit_launcher_configuration(context);
    return;
  }
  // play_requested stays set, so a later step tries again once the exchange has ended and its
  // action has been answered.
  if (original_settings_busy(context) || c.deferred_serial != 0) return;
  // With a setting unsaved the request is dropped rather than kept waiting; the user has to press
  // Play again after a successful save.
  if (c.save_failures != 0) {
    c.play_requested = 0;
    return;
  }
  if (!backend_mode(c)) {
    // Changes in the open original dialog must be saved first. The request carries the wish to
    // play afterwards, so nothing is forwarded on this pass.
    if (context.original_settings_dialog != nullptr) {
      if (!request_original_settings_save(context, true))
        refuse_original_settings_save(context, owner_text(OwnerText::kCouldNotSaveOriginalForPlay));
      return;
    }
    context.current_page = 0;
    c.play_forwarded = forward_launcher_play(context, true) ? 1 : 0;
    if (!c.play_forwarded)
      refuse_original_settings_save(context, owner_text(OwnerText::kCouldNotApplyPlay));
    else if (c.projection_closed)
      begin_launcher_retirement(context);
    return;
  }
  std::wstring message;
  if (c.settings_backend->play(build_describe_request(context), message)) {
    // Set before retirement begins, which would otherwise treat the open result as a cancel.
    c.result = 1;
    c.play_forwarded = 1;
    log_message(LogLevel::Info, "Launcher game settings handoff accepted: epoch=%llu",
                static_cast<unsigned long long>(c.epoch));
    begin_launcher_retirement(context);
    return;
  }
  // The configuration stays open after a refusal. The failure bit set here is cleared by the next
  // backend edit that succeeds.
  c.play_requested = 0;
  refuse_settings_persistence(context, message.empty() ? owner_text(OwnerText::kCouldNotApplyPlay) : message,
                              kGameSettingSaveFailed);
  log_message(LogLevel::Error, "Launcher game settings handoff refused; configuration remains editable");
}

// Returns the result code that becomes the answer to the action. Quit is the exception: it retires
// the configuration, and the step then leaves without answering.
uint8_t apply_host_action(LauncherContext& context, const HostAction& action, const Snapshot& current) {
  LauncherConfiguration& c = *context.configuration;
  const bool backend = backend_mode(c);
  switch (action.kind) {
    case startup::kQuit:
      c.quit_requested = 1;
      quit_launcher_configuration(context);
      return startup::kAccepted;
    case startup::kSave:  // a backend saves every edit at once
      // Game-dialog mode holds edits until they are saved, so Save and Discard have meaning only
      // there.
      return backend ? static_cast<uint8_t>(startup::kKindRefused) : save_game_dialog_settings(context);
    case startup::kDiscard:
      return backend ? static_cast<uint8_t>(startup::kKindRefused) : discard_game_dialog_settings(context);
    case startup::kOpenOriginalSettings:
      return open_original_settings(context, true);
    case startup::kPlay:
      // Play is only recorded here. The step answers the action first and then calls
      // apply_launcher_play, so the window learns that the request was accepted before the handoff
      // starts.
      if (!startup::play_allowed(current) || c.graphics_pending) return startup::kNotReady;
      // The bound bit is tested first, so the launcher's choices are not saved while the game's
      // dialog does not yet reflect the graphics selection.
      if (!backend && (!(c.pending_request_state & kGameDialogBound) || !save_launcher_settings(context)))
        return startup::kNotReady;
      c.play_requested = 1;
      return startup::kAccepted;
    default:
      break;
  }
  // Graphics rows belong to the owner in both modes, so they are sorted out before the edit goes
  // to the backend or the game's dialog.
  if (graphics_action_row(action)) return apply_graphics_action(context, action);
  if (graphics_choice_row(action)) return apply_graphics_choice(context, action, current);
  return backend ? apply_backend_edit(context, action) : apply_game_dialog_edit(context, action);
}

// One pass of the owner's loop, taking at most one action. The order is fixed: closing comes
// first, then a snapshot the bridge still owes, a delayed answer, a waiting Play and last a new
// action. An early return leaves its flag or serial in place, and the next pass resumes there.
void run_launcher_cpu_step(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  if (c.finished) return;
  if (c.projection_closed && !c.play_requested) {
    begin_launcher_retirement(context);
    return;
  }
  if (!backend_mode(c) && c.refresh_deferred && !c.graphics_pending) {
    // The game's dialog announced itself while the owner was busy; its
    // choices need rows in its lists, so this repeats until they are taken.
    import_game_dialog_choices(context);
    c.snapshot_dirty = 1;
    // Cleared only after a successful import, so an attempt that found empty lists is repeated on
    // the next pass.
    if (context.game_dialog_imported) c.refresh_deferred = 0;
  }
  if (c.presentation_refresh_pending) refresh_presentation(c);
  observe_host(context);
  // Tested right after the host was read, so that no further action is applied for a window that
  // is closing.
  if (c.quit_requested) {
    quit_launcher_configuration(context);
    return;
  }
  if (!hand_over_pending(context)) return;
  if (c.deferred_serial != 0) {
    // The action that started an exchange with the game's dialog is answered
    // once the exchange has ended.
    if (original_settings_busy(context)) {
      // The form may still be refreshed during the exchange, for example to show its phase, but no
      // new action is taken.
      republish_launcher_snapshot(context);
      return;
    }
    if (!c.play_requested) open_original_settings_page(context);
    const uint64_t serial = c.deferred_serial;
    // Cleared before answering because a set serial holds back Play. If the bridge is busy,
    // answer_with keeps the number in pending_serial, so the answer is not lost.
    c.deferred_serial = 0;
    if (!answer_with(context, build_launcher_snapshot(context, serial, c.last_result), serial)) return;
  }
  if (c.play_requested) {
    apply_launcher_play(context);
    republish_launcher_snapshot(context);
    // Still set means Play is waiting or already forwarded, so no new action may be taken. If it
    // was refused, the flag is clear and the pass goes on normally.
    if (c.play_requested) return;
  }
  open_original_settings_page(context);
  apply_renderer_choice(context);
  republish_launcher_snapshot(context);
  // An action is taken only when the bridge has the latest form; otherwise it would be applied to
  // a state the window has not received.
  if (c.finished || c.pending_snapshot) return;

  HostAction action;
  const uint8_t taken = c.bridge->take_action(action);
  // These three codes mean that there is nothing to apply now. Any other code except kAccepted
  // belongs to an action that was refused on taking, and that code becomes its answer.
  if (taken != startup::kQueueEmpty && taken != startup::kBusy && taken != startup::kActionInFlight) {
    const uint8_t result = taken == startup::kAccepted && c.current_snapshot
                               ? apply_host_action(context, action, *c.current_snapshot)
                               : taken;
    if (c.finished) return;
    // Save or an edit may have started an exchange with the game's dialog. Its serial is kept and
    // the answer waits until the exchange ends, while the form is republished to show the busy
    // state.
    if (result == startup::kAccepted && original_settings_busy(context)) {
      c.deferred_serial = action.serial;
      c.last_result = result;
      c.snapshot_dirty = 1;
      republish_launcher_snapshot(context);
      return;
    }
    c.last_result = result;
    if (!answer_with(context, build_launcher_snapshot(context, action.serial, result), action.serial)) return;
  }
  // Handled in the same pass, so a Play or a renderer change does not wait for the next timer
  // tick. The last republish sends what changed after the answer above.
  if (c.play_requested)
    apply_launcher_play(context);
  else
    apply_renderer_choice(context);
  republish_launcher_snapshot(context);
}

startup::host::Presentation build_host_presentation() {
  const LauncherHostDescription& host = owner_host_description();
  // Read once, so that all the texts of one presentation are in the same language even if the
  // setting changes meanwhile.
  const uint32_t language = current_ui_language();
  startup::host::Presentation p;
  // Optional host texts may be null: the title then falls back to a fixed name, and the subtitle
  // and the credit target to an empty text.
  p.title = host.title ? host.title : L"VORLA";
  p.subtitle = host.subtitle ? host.subtitle : L"";
  for (uint32_t page = 0; page < startup::host::kHostPages; ++page) {
    p.tab_labels[page] = page_title_text(host, page, language);
    p.page_subtitles[page] = page_subtitle_text(page, language);
    p.page_hints[page] = page_hint_text(host, page, language);
  }
  p.discard_label = owner_text(OwnerText::kCancelChanges, language);
  p.credit_caption = L"Fixed by VORLA";
  p.credit_target = host.credit_link ? host.credit_link : L"";
  p.save_label = owner_text(OwnerText::kSave, language);
  p.play_label = owner_text(OwnerText::kPlay, language);
  p.exit_label = owner_text(OwnerText::kExit, language);
  p.waiting_text = owner_text(OwnerText::kPreparingGraphics, language);
  return p;
}

// Returns 0 in every case, so a caller can log the refusal and return failure in one statement.
uint8_t log_cpu_startup_refusal(uint32_t stage, uint32_t category, uint32_t code, uint32_t win32_valid,
                                unsigned long win32) {
  log_message(LogLevel::Error, "Launcher CPU startup refused: stage=%u category=%u code=%u win32_valid=%u win32=%lu",
              stage, category, code, win32_valid, win32);
  return 0;
}

}  // namespace vorla::launcher
