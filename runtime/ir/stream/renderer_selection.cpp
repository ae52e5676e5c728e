/*
 * Turns a renderer selection byte into an availability verdict or a printable name. Both switches
 * accept any byte, so a new renderer needs a case in each.
 */
#include "runtime/ir/stream/renderer_selection.h"

namespace vorla::ir {

RendererResolution describe_renderer_selection(std::uint8_t selection) {
  switch (selection) {
    // Automatic and Vulkan share a verdict, but the result keeps the byte asked for: 0 stays 0 and
    // isn't rewritten to 1.
    case 0:
    case 1:
      return {selection, kRendererAvailable, kRendererReasonNone, "Vulkan renderer available"};
    case 2:
      return {selection, kRendererUnavailable, kRendererReasonNotBuilt, "D3D11 renderer is not built"};
    case 3:
      return {selection, kRendererUnavailable, kRendererReasonNotBuilt, "D3D9Ex renderer is not built"};
    default:
      return {selection, kRendererUnavailable, kRendererReasonInvalid, "Invalid renderer selection"};
  }
}

}  // namespace vorla::ir

namespace vorla::ir {

const char* renderer_selection_name(std::uint8_t selection) {
  switch (selection) {
    case 0:
      return "automatic";
    case 1:
      return "vulkan";
    case 2:
      return "d3d11";
    case 3:
      return "d3d9ex";
    default:
      return "invalid";
  }
}

}  // namespace vorla::ir
