/*
 * Translates the Direct3D 8 caps and the presentation parameters into one bridge record by direct
 * arithmetic, with no state kept between calls.
 */
#include "runtime/startup/renderer_requirement.h"

#include <algorithm>

#include "runtime/ir/sub_records.h"

namespace vorla::startup {
namespace {

// A format takes the bit of its own enum number, so that number must stay below 32 for the shift
// to be defined.
constexpr uint32_t format_bit(ir::ImageFormat format) { return 1u << static_cast<uint32_t>(format); }

}  // namespace

vk::irbridge::RendererCapabilities& make_renderer_requirement(vk::irbridge::RendererCapabilities& out,
                                                              const D3DCAPS8& caps,
                                                              const D3DPRESENT_PARAMETERS& parameters) {
  out = {};
  out.largest_image = std::max({static_cast<uint32_t>(caps.MaxTextureWidth), static_cast<uint32_t>(caps.MaxTextureHeight),
                                static_cast<uint32_t>(parameters.BackBufferWidth),
                                static_cast<uint32_t>(parameters.BackBufferHeight)});
  out.largest_cube_image = 0;
  out.largest_framebuffer_width = parameters.BackBufferWidth;
  out.largest_framebuffer_height = parameters.BackBufferHeight;
  out.largest_vertex_stride = caps.MaxStreamStride != 0 ? caps.MaxStreamStride : 2048;
  uint32_t formats = format_bit(ir::ImageFormat::A8R8G8B8) | format_bit(ir::ImageFormat::D24S8);
  if (parameters.BackBufferFormat == D3DFMT_X8R8G8B8) formats |= format_bit(ir::ImageFormat::X8R8G8B8);
  // The depth format field counts only when the device is asked to create its own depth buffer.
  if (parameters.EnableAutoDepthStencil && parameters.AutoDepthStencilFormat == D3DFMT_D16)
    formats |= format_bit(ir::ImageFormat::D16);
  out.texture_format_support = formats;
  // The type's number serves as the mask, with the one-sample bit added: 4 samples give 4 | 1 = 5,
  // none gives 1.
  out.sample_count_mask = static_cast<uint32_t>(parameters.MultiSampleType) | 1u;
  out.user_clip_planes = 0;
  out.occlusion_queries = 0;
  out.line_rasterization = 0;
  out.color_blit = 1;
  return out;
}

}  // namespace vorla::startup
