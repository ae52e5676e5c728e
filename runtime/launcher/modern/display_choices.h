#pragma once
// The displays the launcher offers, one choice per adapter of the factory
// the runtime last handed to the game (or the startup session last built),
// and the modern launcher's hidden list of GPUs. The list is process-wide
// and only touched on the game's main thread, which builds every factory
// and owns the launcher.

#include <cstdint>
#include <vector>

#include "runtime/launcher/modern/display_labels.h"

struct IDirect3D8;
struct HWND__;

namespace vorla::launcher {

struct LauncherContext;

inline constexpr int kGpuList = 27936;

// Empties the list and refills it from `factory`; adapters whose queries
// fail still give a choice, 0 × 0. Throws std::bad_alloc when memory runs
// out.
void build_display_choices(IDirect3D8* factory);

const std::vector<DisplayChoice>& display_choices();

#if defined(VORLA_TEST_SEAMS)
// Empties the list, as before the first factory.
void reset_display_choices_for_testing();
#endif

// The choice a row of an adapter list names: "#<n>" names display n, any
// other text the choice at the row's index; null when there is none.
const DisplayChoice* display_choice_for_row(HWND__* combo, int row);

// The adapter of the choice the game dialog's adapter list shows, or -1.
int selected_game_adapter_index(const LauncherContext& context);

// The hidden GPU list of the modern launcher: "Automatic (high
// performance)" and then every usable Vulkan GPU, the saved [Renderer] GPU
// selected. Only on the Vulkan back end, and only once.
void fill_modern_gpu_list(LauncherContext& context);

}  // namespace vorla::launcher
