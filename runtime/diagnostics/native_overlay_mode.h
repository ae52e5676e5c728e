#pragma once
// Whether the native back end draws its overlay, from [Diagnostics] Mode
// and the older [Diagnostics] Overlay switch. Only "Overlay" turns it on:
// the "Diagnostics" mode opens the other diagnostics but not this one.

#include <string_view>

namespace vorla {

enum class NativeOverlayMode { On, Off, Unknown };

NativeOverlayMode native_overlay_mode(std::wstring_view mode, int overlay_switch);

}  // namespace vorla
