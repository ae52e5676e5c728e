#pragma once
// The Vulkan device's vertex and pixel shaders: creation from the game's
// token streams, handles, the current shaders, shader constants, token
// queries, deletion, and the shader part of state blocks. The bridge turns
// each decoded function into a shared program; this layer only keeps those
// programs under handles. Game thread only; the handle counter is the one
// piece of state shared by every device of the process.

#include <d3d8.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/effects/render_profile_interface.h"
#include "runtime/d3d8vk/device/shader_block_state.h"
#include "runtime/shader/decoded_shader.h"
#include "runtime/shader/vertex_input.h"

namespace vorla::vk {

// Creation is refused while the device holds this many shaders of both kinds.
inline constexpr size_t kShaderHandleBudget = 4096;
// Software vertex processing, the only creation usage accepted.
inline constexpr uint32_t kVertexShaderUsageSoftware = 0x10;

enum class ShaderStage : uint8_t { Vertex, Pixel };
// Which captured token stream a query copies out.
enum class ShaderTokenKind : uint8_t { Declaration, Function };

// Direct3D 8 state block types.
inline constexpr uint32_t kStateBlockAll = 1;
inline constexpr uint32_t kStateBlockPixel = 2;
inline constexpr uint32_t kStateBlockVertex = 3;

struct VertexShaderRecord {
  vorla::shader::DecodedShaderProgram function;
  vorla::shader::DecodedDeclaration declaration;
  // Its final constants are the shader's embedded constants.
  vorla::shader::VertexInputLayout layout;
  std::shared_ptr<irbridge::Bridge::VertexProgram> program;
  ShaderClassification classification{};
};

struct PixelShaderRecord {
  vorla::shader::DecodedShaderProgram function;
  std::shared_ptr<irbridge::Bridge::PixelProgram> program;
  // Projection variants by the mask of projected stages they were made for.
  std::map<uint8_t, std::shared_ptr<irbridge::Bridge::PixelProgram>> variants;
};

struct ShaderApi {
  ShaderApi() = default;
  ShaderApi(irbridge::Bridge* bridge_in, RenderProfile* profile_in) : bridge(bridge_in), profile(profile_in) {}

  irbridge::Bridge* bridge = nullptr;  // not owned
  RenderProfile* profile = nullptr;    // may be null; classifies vertex shaders
  std::map<uint32_t, VertexShaderRecord> vertex_shaders;
  std::map<uint32_t, PixelShaderRecord> pixel_shaders;
  uint32_t current_vertex_shader = 0;  // 0, an FVF code or a vertex shader handle
  uint32_t current_pixel_shader = 0;   // 0 or a pixel shader handle
  std::array<ShaderConstant, kVertexShaderConstantRegisters> vertex_constants{};
  std::array<ShaderConstant, kPixelShaderConstantRegisters> pixel_constants{};
};

// True for 0, for a code the FVF decoder accepts and for a live vertex
// shader handle.
bool is_known_vertex_handle(const ShaderApi& api, uint32_t value);

// The record of the current shader; null for none and for an FVF code.
const VertexShaderRecord* find_current_vertex_shader(const ShaderApi& api);
const PixelShaderRecord* find_current_pixel_shader(const ShaderApi& api);

// The program to draw the current pixel shader with when the stages of
// `projected_stages` project their coordinates: the shader's own program,
// or a variant made once per mask and cached. Empty without a current pixel
// shader or when the variant cannot be made.
std::shared_ptr<irbridge::Bridge::PixelProgram> pixel_projection_variant(ShaderApi& api, uint8_t projected_stages);

// The device's shader slots. Each answers D3D_OK, D3DERR_INVALIDCALL with a
// logged reason, or E_OUTOFMEMORY. `block` is the recording state block's
// shader part, or null.
HRESULT shader_api_create_vertex_shader(ShaderApi& api, const uint32_t* declaration, const uint32_t* function,
                                        uint32_t* out, uint32_t usage);
HRESULT shader_api_create_pixel_shader(ShaderApi& api, const uint32_t* function, uint32_t* out);
HRESULT shader_api_set_vertex_shader(ShaderApi& api, uint32_t value, ShaderBlockState* block);
HRESULT shader_api_set_pixel_shader(ShaderApi& api, uint32_t handle, ShaderBlockState* block);
HRESULT shader_api_delete_vertex_shader(ShaderApi& api, uint32_t handle);
HRESULT shader_api_delete_pixel_shader(ShaderApi& api, uint32_t handle);
// Counts are registers of four floats.
HRESULT shader_api_set_constants(ShaderApi& api, ShaderStage stage, uint32_t first, const void* data, uint32_t count,
                                 ShaderBlockState* block);
HRESULT shader_api_get_constants(const ShaderApi& api, ShaderStage stage, uint32_t first, void* data,
                                 uint32_t count);
// With null `data`, stores the byte size; otherwise copies the tokens when
// `*size` holds them and stores the size.
HRESULT shader_api_query_tokens(const ShaderApi& api, uint32_t handle, ShaderStage stage, ShaderTokenKind kind,
                                void* data, uint32_t* size);

// State blocks: a new block of `type` capturing the current state; a
// refresh of what a block captures; the check ApplyStateBlock makes before
// applying anything; the application itself.
ShaderBlockState shader_api_create_block_state(const ShaderApi& api, uint32_t type);
void shader_api_capture_block(const ShaderApi& api, ShaderBlockState& block);
HRESULT shader_api_validate_block(const ShaderApi& api, const ShaderBlockState& block);
HRESULT shader_api_apply_block(ShaderApi& api, const ShaderBlockState& block);

// Reset keeps the shaders and the pixel constants, and clears the current
// shaders and the vertex constants.
void shader_api_reset(ShaderApi& api);
// At device destruction: every program back to the bridge, both tables
// emptied.
void shader_api_destroy(ShaderApi& api);

#if VORLA_TEST_SEAMS
// The process-wide handle counter: the next allocation takes `value`.
void set_shader_handle_counter_for_testing(uint64_t value);
#endif

}  // namespace vorla::vk
