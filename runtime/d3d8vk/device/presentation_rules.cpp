/*
 * Decides whether a device request can be met, without keeping anything between calls. One half
 * works on a private copy of the game's presentation parameters: the copy passes through a chain
 * of checks, has its open fields filled in along the way, and reaches the caller only after the
 * last check. The order matters, because later checks read fields that earlier steps have
 * resolved, such as the window and the back-buffer format. The other half compares two capability
 * records field by field, driven by tables, and reports the first field that falls short.
 */
#include "runtime/d3d8vk/device/presentation_rules.h"

#include "runtime/d3d8vk/device/desktop_window.h"
#include "runtime/d3d8vk/resources/texture_formats.h"

namespace vorla::vk {
namespace {

constexpr DWORD kFpuPreserve = 0x02;
constexpr DWORD kSoftwareVertexProcessing = 0x20;
constexpr DWORD kHardwareVertexProcessing = 0x40;
constexpr DWORD kMixedVertexProcessing = 0x80;
constexpr DWORD kVertexProcessingFlags =
    kSoftwareVertexProcessing | kHardwareVertexProcessing | kMixedVertexProcessing;
// A flag outside this mask rejects the request, so D3DCREATE_MULTITHREADED (0x04) and
// D3DCREATE_PUREDEVICE (0x10) are refused.
constexpr DWORD kAcceptedBehaviourFlags = kFpuPreserve | kVertexProcessingFlags;

constexpr UINT kIntervalDefault = 0;
constexpr UINT kIntervalOne = 1;
constexpr UINT kIntervalImmediate = 0x80000000u;

// Exactly one vertex-processing flag must be set. `processing & (processing - 1)` clears the
// lowest set bit, so only a single flag leaves zero: 0x40 & 0x3F is 0, while software plus
// hardware, 0x60 & 0x5F, leaves 0x40 and is refused. No flag at all would pass that test too,
// hence the separate comparison with 0.
bool behaviour_accepted(DWORD flags) {
  if ((flags & ~kAcceptedBehaviourFlags) != 0) return false;
  const DWORD processing = flags & kVertexProcessingFlags;
  return processing != 0 && (processing & (processing - 1)) == 0;
}

// Multisampling goes with DISCARD alone. Without it COPY is taken as well, but only in a window;
// FLIP is refused in either case.
bool swap_effect_accepted(const D3DPRESENT_PARAMETERS& p) {
  if (p.MultiSampleType != D3DMULTISAMPLE_NONE) return p.SwapEffect == D3DSWAPEFFECT_DISCARD;
  return p.SwapEffect == D3DSWAPEFFECT_DISCARD || (p.SwapEffect == D3DSWAPEFFECT_COPY && p.Windowed);
}

bool interval_accepted(UINT interval) {
  return interval == kIntervalDefault || interval == kIntervalOne || interval == kIntervalImmediate;
}

}  // namespace

bool validate_presentation_parameters(Direct3D8* factory, const DeviceCreationRequest& request,
                                      const D3DPRESENT_PARAMETERS* parameters,
                                      D3DPRESENT_PARAMETERS& adjusted) {
  if (factory == nullptr || parameters == nullptr || request.device_type != D3DDEVTYPE_HAL) {
    return false;
  }
  if (!behaviour_accepted(request.behaviour_flags)) return false;

  D3DPRESENT_PARAMETERS p = *parameters;
  // The window is settled first because the desktop test and the client-area query below both use
  // it.
  if (p.hDeviceWindow == nullptr) p.hDeviceWindow = request.focus_window;
  if (p.hDeviceWindow == nullptr || !IsWindow(p.hDeviceWindow)) return false;
  // The desktop window is presented over in a window; it is no program's to
  // cover the monitor with.
  if (!p.Windowed && is_desktop_window(p.hDeviceWindow)) return false;

  if (!swap_effect_accepted(p)) return false;
  // COPY takes at most one back buffer and DISCARD at most three. A count of 0 passes here and
  // becomes 1 at the end.
  if (p.BackBufferCount > 3 || (p.SwapEffect == D3DSWAPEFFECT_COPY && p.BackBufferCount > 1)) {
    return false;
  }
  // A lockable back buffer is the only flag Direct3D 8 defines; the device
  // cannot map its presented image.
  if (p.Flags != 0) return false;
  if (p.Windowed && p.FullScreen_RefreshRateInHz != 0) return false;
  if (!interval_accepted(p.FullScreen_PresentationInterval)) return false;
  // The depth format counts only when the automatic depth buffer is asked for; otherwise its value
  // passes unchecked.
  if (p.EnableAutoDepthStencil && p.AutoDepthStencilFormat != D3DFMT_D24S8 &&
      p.AutoDepthStencilFormat != D3DFMT_D16) {
    return false;
  }

  // Only a windowed request may leave its format or extent open. The format is resolved here
  // because the checks below need a concrete one.
  if (p.Windowed) {
    if (p.BackBufferFormat == D3DFMT_UNKNOWN) {
      D3DDISPLAYMODE mode{};
      if (FAILED(factory->GetAdapterDisplayMode(request.adapter, &mode))) return false;
      p.BackBufferFormat = mode.Format;
    }
  } else if (p.BackBufferWidth == 0 || p.BackBufferHeight == 0 ||
             p.BackBufferFormat == D3DFMT_UNKNOWN) {
    return false;
  }

  // This also judges a format taken from the desktop: an unknown format over a 16-bit R5G6B5
  // desktop is refused here.
  if (p.BackBufferFormat != D3DFMT_A8R8G8B8 && p.BackBufferFormat != D3DFMT_X8R8G8B8) return false;
  if (FAILED(factory->CheckDeviceMultiSampleType(request.adapter, request.device_type,
                                                 p.BackBufferFormat, p.Windowed,
                                                 p.MultiSampleType))) {
    return false;
  }
  if (p.EnableAutoDepthStencil &&
      FAILED(factory->CheckDeviceMultiSampleType(request.adapter, request.device_type,
                                                 p.AutoDepthStencilFormat, p.Windowed,
                                                 p.MultiSampleType))) {
    return false;
  }

  RECT client{};
  if (!GetClientRect(p.hDeviceWindow, &client)) return false;
  const LONG client_width = client.right - client.left;
  const LONG client_height = client.bottom - client.top;
  // Each side is filled on its own: a windowed request of 0x480 over an 800x600 client area
  // becomes 800x480. An empty client area leaves the zero in place for the extent check below.
  if (p.BackBufferWidth == 0 && client_width >= 1) p.BackBufferWidth = static_cast<UINT>(client_width);
  if (p.BackBufferHeight == 0 && client_height >= 1) {
    p.BackBufferHeight = static_cast<UINT>(client_height);
  }
  if (!texture_extent_valid(p.BackBufferWidth, p.BackBufferHeight)) return false;
  if (p.BackBufferCount == 0) p.BackBufferCount = 1;

  // The one write to `adjusted`; a rejection above leaves the caller's object as it was.
  adjusted = p;
  return true;
}

RendererAdmission check_renderer_admission(const irbridge::RendererCapabilities& available,
                                           const irbridge::RendererCapabilities& required) {
  struct Limit {
    uint32_t irbridge::RendererCapabilities::*field;
    const char* reason;
  };
  static constexpr Limit kLimits[] = {
      {&irbridge::RendererCapabilities::largest_image, "Renderer 2D image limit is below requirement"},
      {&irbridge::RendererCapabilities::largest_cube_image,
       "Renderer cube image limit is below requirement"},
      {&irbridge::RendererCapabilities::largest_framebuffer_width,
       "Renderer framebuffer width limit is below requirement"},
      {&irbridge::RendererCapabilities::largest_framebuffer_height,
       "Renderer framebuffer height limit is below requirement"},
      {&irbridge::RendererCapabilities::largest_vertex_stride,
       "Renderer vertex stride limit is below requirement"},
  };
  struct Mask {
    uint32_t irbridge::RendererCapabilities::*field;
    const char* reason;
  };
  static constexpr Mask kMasks[] = {
      {&irbridge::RendererCapabilities::texture_format_support,
       "Renderer is missing a required image format"},
      {&irbridge::RendererCapabilities::sample_count_mask,
       "Renderer is missing a required sample count"},
  };
  struct Feature {
    uint8_t irbridge::RendererCapabilities::*field;
    const char* reason;
  };
  static constexpr Feature kFeatures[] = {
      {&irbridge::RendererCapabilities::user_clip_planes, "Renderer user clipping is required"},
      {&irbridge::RendererCapabilities::occlusion_queries, "Renderer occlusion queries are required"},
      {&irbridge::RendererCapabilities::line_rasterization, "Renderer line rasterization is required"},
      {&irbridge::RendererCapabilities::color_blit, "Renderer color blit is required"},
  };

  // The code numbers the entries through all three tables in order: limits are 1 to 5, masks 6 and
  // 7, features 8 to 11. A cube image limit that is too small gives 2, for example. Inserting or
  // moving an entry renumbers those after it.
  uint32_t code = 1;
  for (const Limit& limit : kLimits) {
    if (available.*limit.field < required.*limit.field) {
      return {code, required.*limit.field, available.*limit.field, limit.reason};
    }
    ++code;
  }
  for (const Mask& mask : kMasks) {
    // What remains are the bits required but not available: required 0b0101 against available
    // 0b0110 leaves 0b0001. The result carries both whole masks, not this difference.
    if ((required.*mask.field & ~(available.*mask.field)) != 0) {
      return {code, required.*mask.field, available.*mask.field, mask.reason};
    }
    ++code;
  }
  for (const Feature& feature : kFeatures) {
    if (required.*feature.field != 0 && available.*feature.field == 0) return {code, 1, 0, feature.reason};
    ++code;
  }
  return {0, 0, 0, "Renderer capabilities satisfy requirements"};
}

}  // namespace vorla::vk
