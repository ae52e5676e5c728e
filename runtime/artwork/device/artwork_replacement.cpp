/*
 * Swaps a native full-screen artwork draw for the pack's image and text when the bound texture is
 * known and the draw's look can be reproduced. The entry point identifies the texture, finds its
 * asset, reduces the fixed-function state to one modulating colour, fetches the cached entry and
 * hands both to the draw. That draw works as a transaction: it captures the device state and
 * copies the target, draws, restores everything, and copies the old pixels back if a step failed.
 * Failures inside the transaction switch replacement off until reset, while exceptions that reach
 * the entry point mark the whole pack unavailable. Cheap checks come first because ordinary draws
 * pass through here too.
 */
#include "runtime/artwork/device/artwork_replacement.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/artwork/device/screen_quad.h"
#include "runtime/artwork/pack/source_identity.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"

namespace vorla::artwork {
namespace {

constexpr uint32_t kArtworkTextureWidth = 1024;
constexpr uint32_t kArtworkTextureHeight = 512;
// Upper bound for a vertex stride, which keeps the four-vertex span small: at most 3 * 256 bytes
// plus the end of one colour.
constexpr uint32_t kLargestStride = 256;
// The artwork is 32:9; its width at a given back-buffer height.
constexpr float kArtworkAspect = 3.5555556f;

bool pack_switched_on() {
  // The static reads the setting on the first call only, so a later change has no effect while the
  // process runs.
  static const bool on = read_setting_int(L"Overhaul", L"ArtworkPack", 1) != 0;
  return on;
}

// The bound stage-0 texture when it is the game's 1024 x 512 artwork size.
ComOwned<IDirect3DTexture8> artwork_sized_texture(IDirect3DDevice8* device) {
  IDirect3DBaseTexture8* bound = nullptr;
  if (FAILED(device->GetTexture(0, &bound)) || bound == nullptr) return nullptr;
  // GetTexture adds a reference, and this owner gives it back on each return below.
  ComOwned<IDirect3DBaseTexture8> base(bound);
  if (base->GetType() != D3DRTYPE_TEXTURE) return nullptr;
  // release() moves that one reference into the new owner, so the cast leaves the count unchanged.
  ComOwned<IDirect3DTexture8> texture(static_cast<IDirect3DTexture8*>(base.release()));
  D3DSURFACE_DESC description{};
  if (FAILED(texture->GetLevelDesc(0, &description)) || description.Width != kArtworkTextureWidth ||
      description.Height != kArtworkTextureHeight)
    return nullptr;
  return texture;
}

// Whether `entries[0..count)` holds `value`; else records it when room is
// left and answers whether it was recorded (so the caller logs it once).
template <typename Value, typename Stored>
bool record_once(Stored (&entries)[kArtworkLoggedSources], size_t& count, const Value& value) {
  for (size_t i = 0; i < count; ++i)
    if (entries[i] == value) return false;
  // A full table also answers false, which bounds the log: new values go unreported until a reset
  // empties the table.
  if (count >= kArtworkLoggedSources) return false;
  entries[count++] = Stored(value);
  return true;
}

// Which vertex colour an operation reads.
bool reads_vertex_color(uint32_t operation, uint32_t argument1, uint32_t argument2) {
  // The modifier bits are masked off, so a complemented diffuse still counts. At stage 0,
  // D3DTA_CURRENT yields the diffuse colour.
  const auto from_vertex = [](uint32_t argument) {
    const uint32_t source = argument & D3DTA_SELECTMASK;
    return source == D3DTA_DIFFUSE || source == D3DTA_CURRENT;
  };
  switch (operation) {
    case D3DTOP_SELECTARG1: return from_vertex(argument1);
    case D3DTOP_SELECTARG2: return from_vertex(argument2);
    case D3DTOP_MODULATE: return from_vertex(argument1) || from_vertex(argument2);
    // Other operations need no vertex read here, because modulation_of refuses them anyway.
    default: return false;
  }
}

// The colour a texture operation multiplies the texture with; none when the
// look cannot be reproduced by one modulating colour.
std::optional<uint32_t> modulation_of(uint32_t operation, uint32_t argument1, uint32_t argument2,
                                      uint32_t vertex_color, uint32_t texture_factor) {
  // The comparison is exact, so a texture argument with a modifier is refused. White leaves the
  // texture unchanged when multiplied.
  if (operation == D3DTOP_SELECTARG1)
    return argument1 == D3DTA_TEXTURE ? std::optional<uint32_t>(0xFFFFFFFFu) : std::nullopt;
  if (operation == D3DTOP_SELECTARG2)
    return argument2 == D3DTA_TEXTURE ? std::optional<uint32_t>(0xFFFFFFFFu) : std::nullopt;
  if (operation != D3DTOP_MODULATE) return std::nullopt;
  // Exactly one argument has to be the plain texture; two textures or none cannot be expressed as
  // texture times colour.
  if ((argument1 == D3DTA_TEXTURE) == (argument2 == D3DTA_TEXTURE)) return std::nullopt;
  const uint32_t other = argument1 == D3DTA_TEXTURE ? argument2 : argument1;
  // Refuses arguments with bits outside the source selector and the two modifiers handled below.
  if (other > (D3DTA_SELECTMASK | D3DTA_COMPLEMENT | D3DTA_ALPHAREPLICATE)) return std::nullopt;
  uint32_t value = 0;
  switch (other & D3DTA_SELECTMASK) {
    case D3DTA_DIFFUSE:
    case D3DTA_CURRENT: value = vertex_color; break;
    case D3DTA_TFACTOR: value = texture_factor; break;
    default: return std::nullopt;
  }
  // Replication has to precede the complement. With both set, 0x80FF0000 first becomes 0x80808080
  // and then 0x7F7F7F7F.
  if (other & D3DTA_ALPHAREPLICATE) value = (value >> 24) * 0x01010101u;
  if (other & D3DTA_COMPLEMENT) value = ~value;
  return value;
}

bool readable_protection(DWORD protection) {
  // Touching a guard page raises an exception and uses up the guard, so such a page counts as
  // unreadable although its base protection allows reads.
  if (protection & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  // The low byte holds the base protection; modifiers such as PAGE_NOCACHE sit above it and do not
  // matter here.
  switch (protection & 0xFF) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return true;
    default: return false;
  }
}

// Whether every region of [start, start + span) is committed and readable.
bool span_in_readable_regions(uintptr_t start, size_t span) {
  uintptr_t at = start;
  // The caller has already checked that start + span does not wrap.
  const uintptr_t end = start + span;
  // Each query covers one region and the next begins at its end. For start 0x10FF0 and span 0x40,
  // a region ending at 0x11000 leads to a second query there, up to 0x11030.
  while (at < end) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) != sizeof region) return false;
    const auto base = reinterpret_cast<uintptr_t>(region.BaseAddress);
    if (region.State != MEM_COMMIT || !readable_protection(region.Protect)) return false;
    if (at < base || at - base >= region.RegionSize) return false;
    at = base + region.RegionSize;
    if (at <= base) return true;  // the region runs to the top of the address space
  }
  return true;
}

// The four diffuse values at `diffuse + k * stride`; true when all equal.
bool uniform_of(const uint8_t* four_vertices, uint32_t diffuse, uint32_t stride, uint32_t& color) {
  uint32_t values[4] = {};
  for (uint32_t k = 0; k < 4; ++k)
    if (!read_value(four_vertices + diffuse + k * stride, values[k])) return false;
  // A quad with differing corner colours is a gradient, which one modulating colour cannot
  // reproduce. The output is written only when all four agree.
  if (values[1] != values[0] || values[2] != values[0] || values[3] != values[0]) return false;
  color = values[0];
  return true;
}

// The stride must at least reach the end of the colour: an offset of 16 needs 20 bytes or more.
bool stride_fits(uint32_t stride, uint32_t diffuse) { return stride >= diffuse + 4 && stride <= kLargestStride; }

// The offset of the diffuse colour in a vertex of `fvf`; none when the
// format has no plain position and diffuse colour.
std::optional<uint32_t> diffuse_offset(uint32_t fvf) {
  // GetVertexShader may return a shader handle instead of a format code. The limit also refuses
  // formats that use the bits above 16, such as explicit texture coordinate sizes.
  if (fvf > 0xFFFF || (fvf & D3DFVF_DIFFUSE) == 0) return std::nullopt;
  uint32_t offset = 0;
  switch (fvf & D3DFVF_POSITION_MASK) {
    case D3DFVF_XYZ: offset = 12; break;
    case D3DFVF_XYZRHW: offset = 16; break;
    default: return std::nullopt;
  }
  // Direct3D stores position, normal, point size and diffuse in this order, so XYZ with both
  // extras puts the colour at 12 + 12 + 4 = 28.
  if (fvf & D3DFVF_NORMAL) offset += 12;
  if (fvf & D3DFVF_PSIZE) offset += 4;
  return offset;
}

void log_disabled(const char* line) { log_message(LogLevel::Error, "%s", line); }

}  // namespace

// The area is multiplied in 64 bits, so two large sides cannot wrap to a small product.
bool artwork_backbuffer_size_allowed(uint32_t width, uint32_t height) {
  return width != 0 && height != 0 && width <= kArtworkLargestWidth && height <= kArtworkLargestHeight &&
         static_cast<uint64_t>(width) * height <= kArtworkLargestArea;
}

bool read_uniform_quad_diffuse(IDirect3DDevice8* device, uint32_t fvf, uint32_t minimum_vertex_index,
                               const void* vertex_data, uint32_t vertex_stride, uint32_t& color) {
  const std::optional<uint32_t> diffuse = diffuse_offset(fvf);
  if (!diffuse) return false;
  // A non-null pointer means that the vertices lie in the caller's memory; otherwise they come
  // from the bound stream. Both ways read four consecutive vertices from the minimum index.
  if (vertex_data != nullptr) {
    if (!stride_fits(vertex_stride, *diffuse)) return false;
    // The span ends with the fourth colour, not the fourth vertex: stride 24 and offset 12 give 72
    // + 12 + 4 = 88 bytes, not 96.
    const uint64_t span = 3ull * vertex_stride + *diffuse + 4;
    const uint64_t skip = static_cast<uint64_t>(minimum_vertex_index) * vertex_stride;
    const auto pointer = reinterpret_cast<uintptr_t>(vertex_data);
    // The first test keeps pointer + skip from wrapping, so the second can rely on that sum.
    if (skip > UINTPTR_MAX - pointer || span > UINTPTR_MAX - (pointer + skip)) return false;
    const uintptr_t start = pointer + static_cast<uintptr_t>(skip);
    if (!span_in_readable_regions(start, static_cast<size_t>(span))) return false;
    return uniform_of(reinterpret_cast<const uint8_t*>(start), *diffuse, vertex_stride, color);
  }
  IDirect3DIndexBuffer8* indices = nullptr;
  UINT base_vertex = 0;
  if (FAILED(device->GetIndices(&indices, &base_vertex)) || indices == nullptr) return false;
  // Only the base vertex is wanted from this call, so the reference it added is dropped at once.
  indices->Release();
  IDirect3DVertexBuffer8* bound = nullptr;
  UINT stride = 0;
  if (FAILED(device->GetStreamSource(0, &bound, &stride)) || bound == nullptr) return false;
  ComOwned<IDirect3DVertexBuffer8> buffer(bound);
  if (!stride_fits(stride, *diffuse)) return false;
  D3DVERTEXBUFFER_DESC description{};
  if (FAILED(buffer->GetDesc(&description))) return false;
  const uint64_t span = 3ull * stride + *diffuse + 4;
  // Indexed draws add the base vertex to each index: minimum 4, base 100 and stride 24 start at
  // byte 104 * 24 = 2496.
  const uint64_t offset = (static_cast<uint64_t>(minimum_vertex_index) + base_vertex) * stride;
  // The range is compared in 64 bits before the casts below narrow it to UINT.
  if (offset + span > description.Size) return false;
  BYTE* data = nullptr;
  if (FAILED(buffer->Lock(static_cast<UINT>(offset), static_cast<UINT>(span), &data, D3DLOCK_READONLY)) ||
      data == nullptr)
    return false;
  const bool uniform = uniform_of(data, *diffuse, stride, color);
  // Unlock goes first so that the buffer is released even when the colours differ.
  return SUCCEEDED(buffer->Unlock()) && uniform;
}

bool match_native_artwork_draw_state(IDirect3DDevice8* device, uint32_t minimum_vertex_index,
                                     const void* vertex_data, uint32_t vertex_stride, uint32_t& color) {
  DWORD fvf = 0, pixel_shader = 0, blend = 0, factor = 0;
  DWORD color_op = 0, color_arg1 = 0, color_arg2 = 0, alpha_op = 0, alpha_arg1 = 0, alpha_arg2 = 0;
  if (FAILED(device->GetVertexShader(&fvf)) || FAILED(device->GetPixelShader(&pixel_shader)) ||
      FAILED(device->GetRenderState(D3DRS_ALPHABLENDENABLE, &blend)) ||
      FAILED(device->GetRenderState(D3DRS_TEXTUREFACTOR, &factor)) ||
      FAILED(device->GetTextureStageState(0, D3DTSS_COLOROP, &color_op)) ||
      FAILED(device->GetTextureStageState(0, D3DTSS_COLORARG1, &color_arg1)) ||
      FAILED(device->GetTextureStageState(0, D3DTSS_COLORARG2, &color_arg2)) ||
      FAILED(device->GetTextureStageState(0, D3DTSS_ALPHAOP, &alpha_op)) ||
      FAILED(device->GetTextureStageState(0, D3DTSS_ALPHAARG1, &alpha_arg1)) ||
      FAILED(device->GetTextureStageState(0, D3DTSS_ALPHAARG2, &alpha_arg2)))
    return false;
  // The match models stage 0 of the fixed-function pipeline writing straight to the target, so a
  // pixel shader or blending rules it out.
  if (pixel_shader != 0 || blend != 0) return false;
  // White is only a filler here: when neither operation reads the vertex colour, modulation_of
  // does not use it either.
  uint32_t vertex_color = 0xFFFFFFFF;
  if (reads_vertex_color(color_op, color_arg1, color_arg2) || reads_vertex_color(alpha_op, alpha_arg1, alpha_arg2)) {
    if (!read_uniform_quad_diffuse(device, fvf, minimum_vertex_index, vertex_data, vertex_stride, vertex_color))
      return false;
  }
  const std::optional<uint32_t> rgb = modulation_of(color_op, color_arg1, color_arg2, vertex_color, factor);
  const std::optional<uint32_t> alpha = modulation_of(alpha_op, alpha_arg1, alpha_arg2, vertex_color, factor);
  if (!rgb || !alpha) return false;
  // Colour and alpha have separate operations, so each supplies its own bits: 0xFF808080 and
  // 0xC0FFFFFF combine to 0xC0808080.
  color = (*rgb & 0x00FFFFFFu) | (*alpha & 0xFF000000u);
  return true;
}

bool ensure_artwork_draw_resources(ArtworkPackState& state, const D3DSURFACE_DESC& target) {
  // Reuse requires the same size and format, because CopyRects does not convert between formats or
  // stretch.
  if (state.backup_texture && state.backup_surface && state.backup_width == target.Width &&
      state.backup_height == target.Height && state.backup_format == static_cast<uint32_t>(target.Format))
    return true;
  state.backup_surface.reset();
  state.backup_texture.reset();
  // Clearing the record before creation keeps a failed attempt from matching on the next call.
  state.backup_width = state.backup_height = state.backup_format = 0;
  IDirect3DTexture8* texture = nullptr;
  // Render targets must live in the default pool, so this texture has to be released before the
  // device can be reset.
  if (FAILED(state.device->CreateTexture(target.Width, target.Height, 1, D3DUSAGE_RENDERTARGET, target.Format,
                                         D3DPOOL_DEFAULT, &texture)) ||
      texture == nullptr)
    return false;
  state.backup_texture.reset(texture);
  IDirect3DSurface8* surface = nullptr;
  if (FAILED(state.backup_texture->GetSurfaceLevel(0, &surface)) || surface == nullptr) {
    state.backup_texture.reset();
    return false;
  }
  state.backup_surface.reset(surface);
  state.backup_width = target.Width;
  state.backup_height = target.Height;
  state.backup_format = static_cast<uint32_t>(target.Format);
  return true;
}

bool set_artwork_draw_state(IDirect3DDevice8* device) {
  // Every state the quads depend on is set, whatever the game left behind. Blending is off for the
  // opaque image, but its factors are already in place for the text pass, which only has to enable
  // it.
  static constexpr FixedState kRenderStates[] = {
      {D3DRS_ZENABLE, FALSE},
      {D3DRS_ZWRITEENABLE, FALSE},
      {D3DRS_ALPHATESTENABLE, FALSE},
      {D3DRS_FILLMODE, D3DFILL_SOLID},
      {D3DRS_SHADEMODE, D3DSHADE_GOURAUD},
      {D3DRS_CULLMODE, D3DCULL_NONE},
      {D3DRS_FOGENABLE, FALSE},
      {D3DRS_SPECULARENABLE, FALSE},
      {D3DRS_STENCILENABLE, FALSE},
      {D3DRS_LIGHTING, FALSE},
      {D3DRS_CLIPPLANEENABLE, 0},
      {D3DRS_COLORWRITEENABLE, 0xF},
      {D3DRS_ZBIAS, 0},
      {D3DRS_VERTEXBLEND, D3DVBF_DISABLE},
      {D3DRS_INDEXEDVERTEXBLENDENABLE, FALSE},
      {D3DRS_ALPHABLENDENABLE, FALSE},
      {D3DRS_SRCBLEND, D3DBLEND_SRCALPHA},
      {D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA},
      {D3DRS_BLENDOP, D3DBLENDOP_ADD},
  };
  // Texture times diffuse applies the matched colour, which is passed on as the vertex colour of
  // the quad.
  static constexpr FixedState kStageStates[] = {
      {D3DTSS_COLOROP, D3DTOP_MODULATE},
      {D3DTSS_COLORARG1, D3DTA_TEXTURE},
      {D3DTSS_COLORARG2, D3DTA_DIFFUSE},
      {D3DTSS_ALPHAOP, D3DTOP_MODULATE},
      {D3DTSS_ALPHAARG1, D3DTA_TEXTURE},
      {D3DTSS_ALPHAARG2, D3DTA_DIFFUSE},
      {D3DTSS_TEXCOORDINDEX, 0},
      {D3DTSS_ADDRESSU, D3DTADDRESS_CLAMP},
      {D3DTSS_ADDRESSV, D3DTADDRESS_CLAMP},
      {D3DTSS_MAGFILTER, D3DTEXF_LINEAR},
      {D3DTSS_MINFILTER, D3DTEXF_LINEAR},
      {D3DTSS_MIPFILTER, D3DTEXF_NONE},
      {D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE},
  };
  static_assert(std::size(kRenderStates) == 19 && std::size(kStageStates) == 13);
  return apply_screen_quad_states(device, kRenderStates, kStageStates);
}

HRESULT draw_artwork_screen_quad(IDirect3DDevice8* device, IDirect3DTexture8* texture, float left, float top,
                                 float right, float bottom, uint32_t color) {
  return draw_screen_quad(device, texture, left, top, right, bottom, 0.0f, 0.0f, 1.0f, 1.0f, color);
}

bool draw_artwork_replacement(ArtworkPackState& state, const ArtworkEntry& entry, uint32_t backbuffer_width,
                              uint32_t backbuffer_height, uint32_t color) {
  IDirect3DDevice8* device = state.device;
  IDirect3DSurface8* raw_target = nullptr;
  if (FAILED(device->GetRenderTarget(&raw_target)) || raw_target == nullptr) return false;
  const OwnedSurface target(raw_target);
  D3DSURFACE_DESC description{};
  // Only a target and viewport that cover exactly the back-buffer size are accepted, since the
  // layout below assumes the whole screen.
  if (FAILED(target->GetDesc(&description)) || description.Width != backbuffer_width ||
      description.Height != backbuffer_height)
    return false;
  D3DVIEWPORT8 viewport{};
  if (FAILED(device->GetViewport(&viewport)) || viewport.X != 0 || viewport.Y != 0 ||
      viewport.Width != backbuffer_width || viewport.Height != backbuffer_height)
    return false;
  IDirect3DSurface8* raw_depth = nullptr;
  const HRESULT depth_result = device->GetDepthStencilSurface(&raw_depth);
  const OwnedSurface depth(SUCCEEDED(depth_result) ? raw_depth : nullptr);
  // Having no depth surface is a valid setup: depth stays null and is handed back as null on
  // restore.
  if (FAILED(depth_result) && depth_result != D3DERR_NOTFOUND) return false;

  // Returns above this point leave replacement enabled for the next draw; from here on, a failure
  // disables it until reset.
  if (!ensure_artwork_draw_resources(state, description)) {
    state.disabled_until_reset = true;
    log_disabled("Artwork pack backup allocation failed; native image retained, disabled until reset");
    return false;
  }
  DWORD block = 0;
  // The capture must come before the first state change, since this block is what brings the
  // game's settings back.
  const HRESULT captured = device->CreateStateBlock(D3DSBT_ALL, &block);
  if (FAILED(captured)) {
    state.disabled_until_reset = true;
    log_message(LogLevel::Error,
                "Artwork pack state capture failed: 0x%08lx; native image retained, disabled until reset",
                static_cast<unsigned long>(captured));
    return false;
  }
  const HRESULT backed_up = device->CopyRects(target.get(), nullptr, 0, state.backup_surface.get(), nullptr);
  if (FAILED(backed_up)) {
    const HRESULT deleted = device->DeleteStateBlock(block);
    // The token is kept so that the reset cleanup can try the deletion again.
    if (FAILED(deleted)) state.pending_state_block = block;
    state.disabled_until_reset = true;
    log_message(LogLevel::Error,
                "Artwork pack native backup copy failed: copy=0x%08lx state_delete=0x%08lx; native image "
                "retained, disabled until reset",
                static_cast<unsigned long>(backed_up), static_cast<unsigned long>(deleted));
    return false;
  }

  // From here a failure only clears the flag instead of returning, so the restore steps below run
  // in any case.
  bool draw = set_artwork_draw_state(device);
  if (draw) {
    D3DVIEWPORT8 full{0, 0, backbuffer_width, backbuffer_height, 0.0f, 1.0f};
    draw = SUCCEEDED(device->SetViewport(&full));
  }
  const float height = static_cast<float>(backbuffer_height);
  const float width = height * kArtworkAspect;
  // The image fills the height and is centred. At 1920 x 1080 it is 3840 wide and left is -960, so
  // both sides are cropped; at 4000 x 1000 it is about 3556 wide and left is about 222.
  const float left = (static_cast<float>(backbuffer_width) - width) * 0.5f;
  // Only an output wider than the image leaves side bars, and these are cleared to black so that
  // no old pixels show.
  if (draw && left > 0.0f) draw = SUCCEEDED(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0));
  if (draw)
    draw = SUCCEEDED(draw_artwork_screen_quad(device, entry.image.get(), left, 0.0f, left + width, height, color));
  // The text is blended over the image with the same colour. Its quad has the layer's own pixel
  // size, so point sampling avoids softening the glyphs.
  if (draw && entry.text_layer) {
    const auto x = static_cast<float>(entry.text_origin_x);
    const auto y = static_cast<float>(entry.text_origin_y);
    draw = SUCCEEDED(device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE)) &&
           SUCCEEDED(device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_POINT)) &&
           SUCCEEDED(device->SetTextureStageState(0, D3DTSS_MINFILTER, D3DTEXF_POINT)) &&
           SUCCEEDED(draw_artwork_screen_quad(device, entry.text_layer.get(), x, y,
                                              x + static_cast<float>(entry.text_layer_width),
                                              y + static_cast<float>(entry.text_layer_height), color));
  }
  // Each result is stored separately, so one failed restore does not skip the others and the log
  // can name it. The viewport follows the render target because changing the target can reset it.
  const bool unbind = SUCCEEDED(device->SetTexture(0, nullptr));
  const bool target_restored = SUCCEEDED(device->SetRenderTarget(target.get(), depth.get()));
  const bool state_restored = SUCCEEDED(device->ApplyStateBlock(block));
  const bool viewport_restored = SUCCEEDED(device->SetViewport(&viewport));
  const bool block_deleted = SUCCEEDED(device->DeleteStateBlock(block));
  if (!block_deleted) state.pending_state_block = block;
  if (draw && unbind && target_restored && state_restored && viewport_restored && block_deleted) return true;

  // The state has been put back as far as possible, so the saved pixels now overwrite whatever was
  // drawn.
  const HRESULT pixels = device->CopyRects(state.backup_surface.get(), nullptr, 0, target.get(), nullptr);
  state.disabled_until_reset = true;
  log_message(LogLevel::Error,
              "Artwork pack transaction rejected: draw=%d unbind=%d target=%d state=%d viewport=%d block=%d "
              "pixels=0x%08lx; disabled until reset",
              draw, unbind, target_restored, state_restored, viewport_restored, block_deleted,
              static_cast<unsigned long>(pixels));
  return false;
}

bool replace_native_artwork(const ArtworkPackHolder& holder, uint32_t backbuffer_width, uint32_t backbuffer_height,
                            uint32_t minimum_vertex_index, const void* vertex_data, uint32_t vertex_stride) {
  if (!holder) return false;
  ArtworkPackState& state = *holder;
  // pack_unavailable and disabled_until_reset differ in lifetime: the reset cleanup clears only
  // the second.
  if (state.device == nullptr || state.pack_unavailable || state.disabled_until_reset ||
      GetCurrentThreadId() != state.owner_thread)
    return false;
  if (!pack_switched_on() || !artwork_backbuffer_size_allowed(backbuffer_width, backbuffer_height)) return false;
  try {
    const ComOwned<IDirect3DTexture8> texture = artwork_sized_texture(state.device);
    if (!texture) return false;
    const ArtworkResourceIdentity identity = identify_artwork_texture(texture.get());
    const std::string_view path = identity.empty() ? std::string_view() : find_artwork_source_name(identity);
    wchar_t text[kIdentityTextChars];
    if (path.empty()) {
      // The level is tested before record_once, so a value seen while logging is off does not use
      // up a slot and can still be reported later.
      if (log_level_enabled(LogLevel::Debug) &&
          record_once(state.logged_identities, state.logged_identity_count, identity))
        log_message(LogLevel::Debug, "Artwork source name unavailable: identity=%ls; native image retained",
                    format_resource_identity(text, identity));
      return false;
    }
    open_artwork_pack(state);
    // Tested again because opening the pack can set the flag; the index is searched only after
    // that.
    if (state.pack_unavailable) return false;
    const auto found = state.source_index.find(std::string(path));
    if (found == state.source_index.end()) {
      if (log_level_enabled(LogLevel::Info) &&
          record_once(state.logged_absent, state.logged_absent_count, std::string(path)))
        log_message(LogLevel::Info,
                    "Artwork source absent from selected manifest: identity=%ls source=%.256s; native image "
                    "retained",
                    format_resource_identity(text, identity), std::string(path).c_str());
      return false;
    }
    uint32_t color = 0;
    // The state match comes before the entry, so a draw that cannot be reproduced costs no
    // decoding or upload.
    if (!match_native_artwork_draw_state(state.device, minimum_vertex_index, vertex_data, vertex_stride, color))
      return false;
    const ArtworkEntry* entry = prepare_artwork_entry(state, found->second, backbuffer_width, backbuffer_height);
    if (entry == nullptr) return false;
    if (!draw_artwork_replacement(state, *entry, backbuffer_width, backbuffer_height, color)) return false;
    // Updated only after a completed draw, so a failed one leaves the mapping of the previous
    // asset in place.
    state.ui_mapping = state.assets[found->second].ui_mapping;
    return true;
  } catch (const std::exception& error) {
    // Failures while filling an entry are handled in prepare_artwork_entry and cost a single
    // asset. An exception that arrives here stops the pack, even across a device reset.
    state.pack_unavailable = true;
    log_message(LogLevel::Error, "Artwork pack rejected: %.200s; native image retained", error.what());
  } catch (...) {
    state.pack_unavailable = true;
    log_message(LogLevel::Error, "Artwork pack rejected: unexpected preparation failure; native image retained");
  }
  return false;
}

}  // namespace vorla::artwork
