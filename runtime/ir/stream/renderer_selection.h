#pragma once
// Which renderer a session asked for, and whether this build can provide it.

#include <cstdint>
#include <string_view>

namespace vorla::ir {

enum class RendererSelection : std::uint8_t { Automatic = 0, Vulkan = 1, D3D11 = 2, D3D9Ex = 3 };

inline constexpr std::uint8_t kRendererAvailable = 1;
inline constexpr std::uint8_t kRendererUnavailable = 4;
inline constexpr std::uint8_t kRendererReasonNone = 0;
inline constexpr std::uint8_t kRendererReasonNotBuilt = 1;
inline constexpr std::uint8_t kRendererReasonInvalid = 2;

struct RendererResolution {
  std::uint8_t selection = 0;
  std::uint8_t status = 0;
  std::uint8_t reason = 0;
  std::string_view message;
};

// Any byte is accepted; values beyond the named ones resolve as invalid.
RendererResolution describe_renderer_selection(std::uint8_t selection);

// "automatic", "vulkan", "d3d11", "d3d9ex", else "invalid".
const char* renderer_selection_name(std::uint8_t selection);

}  // namespace vorla::ir
