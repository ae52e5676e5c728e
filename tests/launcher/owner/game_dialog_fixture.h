#pragma once
// The configuration owner in game-dialog mode over the fixture game dialogs
// as the game shows them, on the display Wine reports: the host record's
// renderer selection records what it was asked (or refuses, or runs out of
// memory), and the test shows the game's startup dialog, binds it, and
// visits its original settings as the user would.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/launcher/owner/launcher_owner.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/launcher/owner/owner_fixture.h"
#include "tests/launcher/settings/registry_scratch.h"

namespace vorla::launcher::testing {

// How the host record's renderer selection answers, and the selections it
// was asked for and accepted, in order. Set back by the fixture.
enum class SelectionAnswer { kAccept, kRefuse, kRunOutOfMemory };
extern SelectionAnswer g_selection_answer;
extern std::vector<std::pair<uint8_t, uint32_t>> g_backend_selections;

class GameDialogFixture : public OwnerTest {
 protected:
  // Prepares the host record and the display choices, then creates the
  // owner without a settings backend.
  void SetUp() override;
  void TearDown() override;

  // The host record and the display choices as the game-dialog mode finds
  // them; a new owner of either mode may be created afterwards.
  void prepare();
  // An owner without a settings backend, on the primary display.
  void create_game_dialog_mode();
  // Retires the owner and closes the dialogs the test opened.
  void close_all();

  // The game shows its startup dialog; the launcher's hook offers it.
  HWND show_game_dialog();
  // Shown, joined, discovery answered and the posted resynchronisation run.
  HWND bound_game_dialog();
  // Opens the original settings from the form's open row: the game's Setup
  // runs its settings dialog modally, the launcher's hook attaches it (after
  // `prepare` gave it what the test needs), `look` plays the user through
  // the form while it is open, and then `command` goes to the dialog.
  // Whether the dialog was attached.
  bool visit_original_settings(const std::function<void(HWND)>& look, int command,
                               void (*prepare)(HWND) = nullptr);
  const startup::SnapshotRow* row(uint8_t group, uint32_t id) const;
  const startup::SnapshotRow* row_labelled(const std::wstring& label, uint32_t page) const;
  startup::HostAction of_kind(uint8_t kind) const;

  static std::wstring primary_device_name();

  vorla::testing::ScratchRegistryKey registry_;
  vorla::testing::FakeFactory factory_;
  std::vector<HWND> dialogs_;
};

}  // namespace vorla::launcher::testing
