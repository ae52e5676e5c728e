/*
 * Keeps Direct3D 8 vertex and pixel shaders as records under numeric handles and tracks which pair
 * and which constants are current. Creation runs capture, decoding, checks and a bridge import
 * before a handle is allocated, so a record enters its table with a program. Setting, deleting,
 * querying and state blocks then look records up by handle. Setters take an optional block: with
 * one they write only to the block and its masks, without one to the device's current values.
 * Binding a shader also writes its embedded constants, so the order of shader and constant calls
 * decides which value wins.
 */
#include "runtime/d3d8vk/device/shader_api.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/core/fvf_layout.h"
#include "runtime/core/log.h"
#include "runtime/shader/api_capture.h"
#include "runtime/shader/token_decoder.h"

namespace vorla::vk {
namespace {

using PixelProgramRef = std::shared_ptr<irbridge::Bridge::PixelProgram>;

constexpr uint16_t kOpcodeSub = 3;
constexpr uint16_t kOpcodeDef = 0x51;
// Counter values stay below this so that twice the value fits under bit 31: the largest,
// 0x3FFFFFFF, becomes handle 0xFFFFFFFF.
constexpr uint64_t kHandleSpace = 0x40000000;

// Shared by both kinds of shader on every device of the process, so that a
// handle names one shader only and is never given out twice.
std::atomic<uint64_t> g_handle_counter{0};

// 0 once the handle space is used up.
uint32_t allocate_handle() {
  // A failed exchange reloads n with the value another thread stored, so the limit is tested again
  // before each retry and the counter cannot pass kHandleSpace.
  uint64_t n = g_handle_counter.load();
  do {
    if (n >= kHandleSpace) return 0;
  } while (!g_handle_counter.compare_exchange_weak(n, n + 1));
  // Counter 0 gives 0x80000001, 1 gives 0x80000003, 2 gives 0x80000005. Bit 0 is set in each
  // handle, a bit Direct3D 8 reserves in FVF codes, and no handle equals 0, the value for no
  // shader.
  return static_cast<uint32_t>(2 * n) | 0x80000001u;
}

// Logs the reason and answers D3DERR_INVALIDCALL, so a caller can return the result directly. The
// handle argument is whatever number identifies the failure: some callers pass usage flags or a
// first register instead, and 0 when there is nothing to show.
HRESULT refuse(const char* operation, uint32_t handle, const char* reason) {
  log_message(LogLevel::Error, "Vulkan shader API rejected: operation=%s handle=0x%lx reason=%s", operation,
              static_cast<unsigned long>(handle), reason);
  return D3DERR_INVALIDCALL;
}

// A capture or decoder failure: allocation failure is out-of-memory without
// a line, anything else a refusal with the decoder's reason.
HRESULT refuse_decoding(const char* operation, const vorla::shader::DecodeStatus& status) {
  if (status.code == vorla::shader::DecodeReason::OutOfMemory) return E_OUTOFMEMORY;
  return refuse(operation, 0, status.reason);
}

// A negative offset in the layout means the component is absent, so the three flags are derived
// from the signs.
void log_fvf(uint32_t value, const FvfLayout& layout) {
  log_message(LogLevel::Trace,
              "Vulkan FVF: value=0x%lx bytes=%u transformed=%d normal=%u diffuse=%u specular=%u texture_sets=%u",
              static_cast<unsigned long>(value), layout.stride, layout.pre_transformed,
              layout.normal_offset >= 0 ? 1u : 0u, layout.diffuse_offset >= 0 ? 1u : 0u,
              layout.specular_offset >= 0 ? 1u : 0u, layout.texture_set_count);
}

// Both kinds count against one budget: 4000 vertex and 96 pixel shaders reach 4096, and the next
// creation of either kind is refused.
size_t live_shaders(const ShaderApi& api) { return api.vertex_shaders.size() + api.pixel_shaders.size(); }

// Copies the bits instead of converting the numbers: the word 0x3F800000 becomes 1.0f, not
// 1065353216.0f.
ShaderConstant constant_from_words(const std::array<uint32_t, 4>& words) {
  ShaderConstant value;
  static_assert(sizeof value == sizeof words);
  std::memcpy(value.data(), words.data(), sizeof value);
  return value;
}

// The vertex shader's embedded constants into the current constants, or
// into the block with their mask bits; answers how many.
size_t load_vertex_embedded_constants(ShaderApi& api, const VertexShaderRecord& record, ShaderBlockState* block) {
  const vorla::shader::VertexInputLayout& layout = record.layout;
  for (uint32_t i = 0; i < layout.constant_count; ++i) {
    // The register index goes straight into the 96-entry arrays, so a layout must hold only
    // registers 0 to 95. If a register appears twice, the later entry wins, and both are counted
    // in the answer.
    const vorla::shader::VertexInputConstant& constant = layout.constants[i];
    const ShaderConstant value{constant.value[0], constant.value[1], constant.value[2], constant.value[3]};
    if (block != nullptr) {
      block->vertex_constants[constant.register_index] = value;
      // The mask bit makes a later apply write this register; without it the stored value would be
      // ignored.
      block->vertex_constant_mask.set(constant.register_index);
    } else {
      api.vertex_constants[constant.register_index] = value;
    }
  }
  return layout.constant_count;
}

// The pixel program's DEF constants c0-c7, likewise.
unsigned load_pixel_embedded_constants(ShaderApi& api, const PixelShaderRecord& record, ShaderBlockState* block) {
  unsigned loaded = 0;
  const auto& constants = record.program->summary.constants;
  for (uint32_t i = 0; i < kPixelShaderConstantRegisters; ++i) {
    // Registers the program does not define keep what they held, both in the device and in the
    // block.
    if (constants[i].defined == 0) continue;
    const ShaderConstant value = constant_from_words(constants[i].words);
    if (block != nullptr) {
      block->pixel_constants[i] = value;
      block->pixel_constant_mask.set(i);
    } else {
      api.pixel_constants[i] = value;
    }
    ++loaded;
  }
  return loaded;
}

// Copies only the registers whose mask bit is set. The others keep the device's current value, so
// a block that recorded c4 alone leaves c0-c3 untouched.
void apply_block_constants(ShaderApi& api, const ShaderBlockState& block) {
  for (uint32_t i = 0; i < kVertexShaderConstantRegisters; ++i) {
    if (block.vertex_constant_mask.test(i)) api.vertex_constants[i] = block.vertex_constants[i];
  }
  for (uint32_t i = 0; i < kPixelShaderConstantRegisters; ++i) {
    if (block.pixel_constant_mask.test(i)) api.pixel_constants[i] = block.pixel_constants[i];
  }
}

// The coordinate sets the pixel stage reads: the stages whose projection
// can change what the program computes.
uint8_t stages_read(const irbridge::Bridge::PixelProgram& program) {
  uint8_t mask = 0;
  for (size_t stage = 0; stage < program.stage_usage.coordinate_masks.size(); ++stage) {
    // Bit n stands for stage n: a program that reads coordinates of stages 0 and 2 gives 1 | 4 =
    // 5. The 8-bit mask has room for stages 0 to 7.
    if (program.stage_usage.coordinate_masks[stage] != 0) mask |= static_cast<uint8_t>(1u << stage);
  }
  return mask;
}

HRESULT create_vertex_record(ShaderApi& api, const uint32_t* declaration, const uint32_t* function, uint32_t* out) {
  // Both token streams are captured before either is decoded. The decoders work on the captured
  // words and their counts, not on the caller's pointers, which carry no length.
  const vorla::shader::ApiShaderCapture declaration_words = vorla::shader::capture_api_declaration(declaration, true);
  if (!declaration_words.status.ok) return refuse_decoding("create-vertex-declaration", declaration_words.status);
  const vorla::shader::ApiShaderCapture function_words =
      vorla::shader::capture_api_program(function, true, vorla::shader::DecodeMode::Device);
  if (!function_words.status.ok) return refuse_decoding("create-vertex-function", function_words.status);

  VertexShaderRecord record;
  record.declaration =
      vorla::shader::decode_vertex_declaration(declaration_words.words.data(), declaration_words.words.size(), true);
  if (!record.declaration.status.ok) return refuse_decoding("create-vertex-declaration", record.declaration.status);
  record.function = vorla::shader::decode_shader_program(function_words.words.data(), function_words.words.size(),
                                                         true, vorla::shader::DecodeMode::Device);
  if (!record.function.status.ok) return refuse_decoding("create-vertex-function", record.function.status);
  // Decoding succeeds for either stage, so a pixel shader handed to the vertex entry point has to
  // be turned away here.
  if (record.function.stage != vorla::shader::kStageVertex) {
    return refuse("create-vertex", 0, "requires vertex shader model 1.1");
  }
  // These two opcodes are refused in the function body even after a successful decode. Embedded
  // vertex constants come from the declaration instead, through the converted layout.
  for (const vorla::shader::DecodedInstruction& instruction : record.function.instructions) {
    if (instruction.opcode == kOpcodeSub || instruction.opcode == kOpcodeDef) {
      return refuse("create-vertex", 0, "native VS1.1 rejects raw SUB and body DEF");
    }
  }
  // The conversion supplies the input mask the import needs, the stream mask logged below and the
  // constants that binding the shader loads.
  record.layout = vorla::shader::convert_vertex_declaration(record.declaration, true);
  if (!record.layout.ok()) return refuse("create-vertex", 0, record.layout.status.error.c_str());

  // Without a profile the fixed unclassified value is used, so the import below gets its two
  // classification entries either way.
  record.classification =
      api.profile != nullptr ? api.profile->classify_vertex_shader(record.function) : kUnclassifiedVertexShader;
  record.program = api.bridge->import_vertex_program(record.function, record.layout.input_mask,
                                                     static_cast<uint16_t>(record.classification[2]),
                                                     static_cast<uint16_t>(record.classification[3]),
                                                     &record.layout);
  if (record.program == nullptr) return refuse("create-vertex", 0, "GPU compilation failed");

  // The handle is taken after the import, so a shader that fails to decode or compile uses none
  // up.
  const uint32_t handle = allocate_handle();
  if (handle == 0) {
    // The program is not in the table yet, so shader_api_destroy would not find it. It has to go
    // back to the bridge here.
    api.bridge->release_vertex_program(record.program);
    return refuse("create-vertex", 0, "handle space exhausted");
  }
  // Copied out first because the record is moved into the table on the next step, while the log
  // line still needs both masks.
  const uint16_t streams = record.layout.read_stream_mask;
  const uint16_t inputs = record.layout.input_mask;
  api.vertex_shaders.emplace(handle, std::move(record));
  *out = handle;
  log_message(LogLevel::Debug,
              "Vulkan API vertex shader create: handle=0x%lx function_words=%zu declaration_words=%zu streams=0x%x "
              "inputs=0x%x",
              static_cast<unsigned long>(handle), function_words.words.size(), declaration_words.words.size(),
              streams, inputs);
  return D3D_OK;
}

HRESULT create_pixel_record(ShaderApi& api, const uint32_t* function, uint32_t* out) {
  const vorla::shader::ApiShaderCapture words =
      vorla::shader::capture_api_program(function, true, vorla::shader::DecodeMode::Device);
  if (!words.status.ok) return refuse_decoding("create-pixel", words.status);
  PixelShaderRecord record;
  record.function = vorla::shader::decode_shader_program(words.words.data(), words.words.size(), true,
                                                         vorla::shader::DecodeMode::Device);
  if (!record.function.status.ok) return refuse_decoding("create-pixel", record.function.status);
  if (record.function.stage != vorla::shader::kStagePixel) {
    return refuse("create-pixel", 0, "requires pixel shader model 1.x");
  }
  // The same import options are the starting point in pixel_projection_variant, which changes only
  // the projected mask. The shader's own program and its variants therefore differ in projection
  // alone.
  record.program = api.bridge->import_pixel_program(record.function, irbridge::api_pixel_import_options());
  if (record.program == nullptr) return refuse("create-pixel", 0, "GPU compilation failed");

  const uint32_t handle = allocate_handle();
  if (handle == 0) {
    // As with vertex shaders, a program without a table entry must be given back before refusing.
    api.bridge->release_pixel_program(record.program);
    return refuse("create-pixel", 0, "handle space exhausted");
  }
  api.pixel_shaders.emplace(handle, std::move(record));
  *out = handle;
  log_message(LogLevel::Debug, "Vulkan API pixel shader create: handle=0x%lx function_words=%zu definitions=device",
              static_cast<unsigned long>(handle), words.words.size());
  return D3D_OK;
}

// Each variant is a program of its own, made by the bridge separately from the main one, so all of
// them are released. The caller erases the record afterwards.
void release_pixel_record(irbridge::Bridge& bridge, PixelShaderRecord& record) {
  bridge.release_pixel_program(record.program);
  for (auto& [mask, variant] : record.variants) bridge.release_pixel_program(variant);
  record.variants.clear();
}

// Subtracts instead of adding so that a huge count cannot wrap: first 4 with count 0xFFFFFFFF
// would sum to 3 and seem to fit. With limit 96, first 90 allows up to 6 registers, and first 96
// allows only a count of 0.
bool register_range_valid(uint32_t first, uint32_t count, uint32_t limit) {
  return first <= limit && count <= limit - first;
}

}  // namespace

bool is_known_vertex_handle(const ShaderApi& api, uint32_t value) {
  return value == 0 || decode_fvf_layout(value).valid != 0 || api.vertex_shaders.count(value) != 0;
}

const VertexShaderRecord* find_current_vertex_shader(const ShaderApi& api) {
  // 0 and FVF codes are not keys of the table, so the lookup misses and the answer is null. The
  // pointer stays valid until that shader is deleted or the tables are cleared.
  const auto found = api.vertex_shaders.find(api.current_vertex_shader);
  return found != api.vertex_shaders.end() ? &found->second : nullptr;
}

const PixelShaderRecord* find_current_pixel_shader(const ShaderApi& api) {
  const auto found = api.pixel_shaders.find(api.current_pixel_shader);
  return found != api.pixel_shaders.end() ? &found->second : nullptr;
}

HRESULT shader_api_create_vertex_shader(ShaderApi& api, const uint32_t* declaration, const uint32_t* function,
                                        uint32_t* out, uint32_t usage) {
  log_message(LogLevel::Info,
              "Vulkan vertex shader request: declaration=%p function=%p output=%p usage=0x%lx live_handles=%zu",
              static_cast<const void*>(declaration), static_cast<const void*>(function),
              static_cast<const void*>(out), static_cast<unsigned long>(usage), live_shaders(api));
  // Checked before anything is written, since the next step stores 0 through the pointer. From
  // then on a failed call leaves 0 in the output, not an old handle.
  if (out == nullptr) return refuse("create-vertex", 0, "null output");
  *out = 0;
  // Usage 0 and 0x10 pass; 0x11 has a bit outside the accepted flag and is refused, with the flags
  // shown in the log's handle field.
  if ((usage & ~kVertexShaderUsageSoftware) != 0) return refuse("create-vertex", usage, "unsupported usage flags");
  if (function == nullptr) return refuse("create-vertex", 0, "declaration-only shader not implemented");
  // Tested before decoding and compiling, so a device at its budget does no work for a shader it
  // cannot keep.
  if (live_shaders(api) >= kShaderHandleBudget) return refuse("create-vertex", 0, "handle budget");
  // Allocation failure inside the creation steps becomes a result code here, so std::bad_alloc
  // does not travel into the caller.
  try {
    return create_vertex_record(api, declaration, function, out);
  } catch (const std::bad_alloc&) {
    *out = 0;
    log_message(LogLevel::Error, "Vulkan vertex shader API allocation failed");
    return E_OUTOFMEMORY;
  }
}

HRESULT shader_api_create_pixel_shader(ShaderApi& api, const uint32_t* function, uint32_t* out) {
  if (out == nullptr) return refuse("create-pixel", 0, "null output");
  *out = 0;
  if (live_shaders(api) >= kShaderHandleBudget) return refuse("create-pixel", 0, "handle budget");
  try {
    return create_pixel_record(api, function, out);
  } catch (const std::bad_alloc&) {
    *out = 0;
    log_message(LogLevel::Error, "Vulkan pixel shader API allocation failed");
    return E_OUTOFMEMORY;
  }
}

HRESULT shader_api_set_vertex_shader(ShaderApi& api, uint32_t value, ShaderBlockState* block) {
  // Checked before any write, so a refused value leaves the device and the block as they were.
  if (!is_known_vertex_handle(api, value)) {
    return refuse("set-vertex", value, "unknown, stale or unsupported FVF handle");
  }
  // While recording, the device keeps its current shader; the value takes effect only when the
  // block is applied.
  if (block != nullptr) {
    block->vertex_shader = value;
    block->vertex_captured = true;
  } else {
    api.current_vertex_shader = value;
    const FvfLayout layout = decode_fvf_layout(value);
    if (layout.valid != 0) log_fvf(value, layout);
  }
  // Only a shader handle has embedded constants; 0 and FVF codes miss the table and load none.
  // They overwrite earlier values: if c5 was set to 2 and the shader embeds c5 = 1, c5 is 1 after
  // the bind, and a later constant call can change it again.
  size_t embedded = 0;
  const auto found = api.vertex_shaders.find(value);
  if (found != api.vertex_shaders.end()) embedded = load_vertex_embedded_constants(api, found->second, block);
  log_message(LogLevel::Trace, "Vulkan shader API bind: stage=vertex handle=0x%lx recording=%d embedded_constants=%zu",
              static_cast<unsigned long>(value), block != nullptr ? 1 : 0, embedded);
  return D3D_OK;
}

HRESULT shader_api_set_pixel_shader(ShaderApi& api, uint32_t handle, ShaderBlockState* block) {
  const auto found = api.pixel_shaders.find(handle);
  // Handle 0 is accepted without a table entry and means no pixel shader. It also loads no
  // constants, because the lookup missed.
  if (handle != 0 && found == api.pixel_shaders.end()) {
    return refuse("set-pixel", handle, "unknown or stale handle");
  }
  if (block != nullptr) {
    block->pixel_shader = handle;
    block->pixel_captured = true;
  } else {
    api.current_pixel_shader = handle;
  }
  unsigned embedded = 0;
  if (found != api.pixel_shaders.end()) embedded = load_pixel_embedded_constants(api, found->second, block);
  log_message(LogLevel::Trace, "Vulkan shader API bind: stage=pixel handle=0x%lx recording=%d embedded_constants=%u",
              static_cast<unsigned long>(handle), block != nullptr ? 1 : 0, embedded);
  return D3D_OK;
}

HRESULT shader_api_delete_vertex_shader(ShaderApi& api, uint32_t handle) {
  const auto found = api.vertex_shaders.find(handle);
  if (found == api.vertex_shaders.end()) return refuse("delete-vertex", handle, "unknown or stale handle");
  // Clears the slot so that the current value does not name a missing record. Constants the shader
  // loaded earlier stay in their registers.
  if (api.current_vertex_shader == handle) api.current_vertex_shader = 0;
  // The release needs the program pointer held by the record, so it comes before the erase. State
  // blocks may still hold the handle; shader_api_validate_block refuses those later.
  api.bridge->release_vertex_program(found->second.program);
  api.vertex_shaders.erase(found);
  log_message(LogLevel::Debug, "Vulkan API vertex shader destroy: handle=0x%lx reason=delete",
              static_cast<unsigned long>(handle));
  return D3D_OK;
}

HRESULT shader_api_delete_pixel_shader(ShaderApi& api, uint32_t handle) {
  const auto found = api.pixel_shaders.find(handle);
  if (found == api.pixel_shaders.end()) return refuse("delete-pixel", handle, "unknown or stale handle");
  // The same order as for vertex shaders: clear the current slot, release the program and its
  // variants, then erase the record that holds them.
  if (api.current_pixel_shader == handle) api.current_pixel_shader = 0;
  release_pixel_record(*api.bridge, found->second);
  api.pixel_shaders.erase(found);
  log_message(LogLevel::Debug, "Vulkan API pixel shader destroy: handle=0x%lx reason=delete",
              static_cast<unsigned long>(handle));
  return D3D_OK;
}

HRESULT shader_api_set_constants(ShaderApi& api, ShaderStage stage, uint32_t first, const void* data, uint32_t count,
                                 ShaderBlockState* block) {
  const bool vertex = stage == ShaderStage::Vertex;
  const uint32_t limit = vertex ? kVertexShaderConstantRegisters : kPixelShaderConstantRegisters;
  // The range is tested before the zero-count exit, so first 97 with count 0 is refused for vertex
  // constants while first 96 with count 0 succeeds.
  if (!register_range_valid(first, count, limit)) return refuse("set-constants", first, "invalid register range or input");
  if (count == 0) return D3D_OK;
  // A null pointer is refused only when there is something to copy.
  if (data == nullptr) return refuse("set-constants", first, "invalid register range or input");
  ShaderConstant* target = vertex ? (block != nullptr ? block->vertex_constants.data() : api.vertex_constants.data())
                                  : (block != nullptr ? block->pixel_constants.data() : api.pixel_constants.data());
  // One register is 16 bytes, so first 2 and count 3 fill bytes 32 to 79 of the target. The range
  // check above keeps the copy inside the array.
  std::memcpy(target + first, data, size_t{count} * sizeof(ShaderConstant));
  if (block != nullptr) {
    // Marks only the registers just written, so applying the block leaves the rest alone. The sum
    // cannot wrap, because the range check bounds it by the limit.
    for (uint32_t i = first; i < first + count; ++i) {
      if (vertex) block->vertex_constant_mask.set(i);
      else block->pixel_constant_mask.set(i);
    }
  }
  log_message(LogLevel::Trace, "Vulkan shader API constants: stage=%s first=%lu count=%lu recording=%d",
              vertex ? "vertex" : "pixel", static_cast<unsigned long>(first), static_cast<unsigned long>(count),
              block != nullptr ? 1 : 0);
  return D3D_OK;
}

HRESULT shader_api_get_constants(const ShaderApi& api, ShaderStage stage, uint32_t first, void* data,
                                 uint32_t count) {
  const bool vertex = stage == ShaderStage::Vertex;
  const uint32_t limit = vertex ? kVertexShaderConstantRegisters : kPixelShaderConstantRegisters;
  if (!register_range_valid(first, count, limit)) {
    return refuse("get-constants", first, "invalid register range or output");
  }
  if (count == 0) return D3D_OK;
  if (data == nullptr) return refuse("get-constants", first, "invalid register range or output");
  // Reads the device's current constants. Values recorded into a block do not show up here until
  // the block is applied.
  const ShaderConstant* source = vertex ? api.vertex_constants.data() : api.pixel_constants.data();
  std::memcpy(data, source + first, size_t{count} * sizeof(ShaderConstant));
  return D3D_OK;
}

HRESULT shader_api_query_tokens(const ShaderApi& api, uint32_t handle, ShaderStage stage, ShaderTokenKind kind,
                                void* data, uint32_t* size) {
  if (size == nullptr) return refuse("query", handle, "null size output");
  const std::vector<uint32_t>* tokens = nullptr;
  if (stage == ShaderStage::Vertex) {
    const auto found = api.vertex_shaders.find(handle);
    if (found != api.vertex_shaders.end()) {
      // The kind matters for vertex shaders only. Pixel shaders have no declaration, so a pixel
      // query gives the function tokens whatever kind is asked for.
      tokens = kind == ShaderTokenKind::Declaration ? &found->second.declaration.tokens : &found->second.function.tokens;
    }
  } else {
    const auto found = api.pixel_shaders.find(handle);
    if (found != api.pixel_shaders.end()) tokens = &found->second.function.tokens;
  }
  if (tokens == nullptr) return refuse("query", handle, "unknown or stale handle");
  const uint32_t bytes = static_cast<uint32_t>(tokens->size() * sizeof(uint32_t));
  if (data != nullptr) {
    // A refusal here leaves the caller's size unchanged. Ten tokens need 40 bytes: a size of 36 is
    // refused, while 64 is accepted and then set to 40.
    if (*size < bytes) return refuse("query", handle, "output buffer too small");
    std::memcpy(data, tokens->data(), bytes);
  }
  *size = bytes;
  return D3D_OK;
}

PixelProgramRef pixel_projection_variant(ShaderApi& api, uint8_t projected_stages) {
  const auto found = api.pixel_shaders.find(api.current_pixel_shader);
  if (found == api.pixel_shaders.end()) return nullptr;
  PixelShaderRecord& record = found->second;
  // Drops stages the program does not read. A request of 7 for a program that reads stages 0 and 2
  // becomes 5, so it shares one cached variant with a request of 5.
  const uint8_t mask = projected_stages & stages_read(*record.program);
  // Pixel shaders 1.4 project through their own texld modifiers only.
  if (mask == 0 || record.function.minor_version == 4) return record.program;
  try {
    const auto cached = record.variants.find(mask);
    if (cached != record.variants.end()) return cached->second;
    vorla::shader::PixelImportOptions options = irbridge::api_pixel_import_options();
    options.projected_mask = mask;
    // Built from the module and summary of the existing program, so the tokens are not decoded
    // again.
    PixelProgramRef variant = api.bridge->make_pixel_program(record.program->module, record.program->summary, options);
    // A failure is not cached, so the next call with this mask tries again.
    if (variant == nullptr) return nullptr;
    // The record keeps its own reference, through which release_pixel_record later gives the
    // variant back to the bridge.
    record.variants.emplace(mask, variant);
    log_message(LogLevel::Debug, "Vulkan pixel projection variant: handle=0x%lx stages=0x%x cached=%zu",
                static_cast<unsigned long>(found->first), mask, record.variants.size());
    return variant;
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan pixel projection variant allocation failed: handle=0x%lx",
                static_cast<unsigned long>(found->first));
    return nullptr;
  }
}

ShaderBlockState shader_api_create_block_state(const ShaderApi& api, uint32_t type) {
  ShaderBlockState block;
  // Decides who wins on apply. Say the shader embeds c5 = 1 and the game then set c5 to 2: a block
  // of all state binds the shader first and ends with 2, while a vertex or pixel block writes
  // constants first and ends with 1.
  block.constants_first = type != kStateBlockAll;
  if (type == kStateBlockAll || type == kStateBlockVertex) {
    block.vertex_captured = true;
    // Selects all registers of the stage, not just those the game has set.
    block.vertex_constant_mask.set();
  }
  if (type == kStateBlockAll || type == kStateBlockPixel) {
    block.pixel_captured = true;
    block.pixel_constant_mask.set();
  }
  // The flags and masks must be in place before this call, since the capture copies only what they
  // select.
  shader_api_capture_block(api, block);
  return block;
}

void shader_api_capture_block(const ShaderApi& api, ShaderBlockState& block) {
  // Refreshes values without changing the selection: flags and masks stay as they are, and entries
  // outside them are not touched.
  if (block.vertex_captured) block.vertex_shader = api.current_vertex_shader;
  if (block.pixel_captured) block.pixel_shader = api.current_pixel_shader;
  for (uint32_t i = 0; i < kVertexShaderConstantRegisters; ++i) {
    if (block.vertex_constant_mask.test(i)) block.vertex_constants[i] = api.vertex_constants[i];
  }
  for (uint32_t i = 0; i < kPixelShaderConstantRegisters; ++i) {
    if (block.pixel_constant_mask.test(i)) block.pixel_constants[i] = api.pixel_constants[i];
  }
}

HRESULT shader_api_validate_block(const ShaderApi& api, const ShaderBlockState& block) {
  const bool vertex_stale = block.vertex_captured && !is_known_vertex_handle(api, block.vertex_shader);
  // Pixel shader 0 is valid without a table entry. The vertex check needs no such case, since
  // is_known_vertex_handle accepts 0 itself.
  const bool pixel_stale =
      block.pixel_captured && block.pixel_shader != 0 && api.pixel_shaders.count(block.pixel_shader) == 0;
  if (vertex_stale || pixel_stale) {
    return refuse("apply-block", vertex_stale ? block.vertex_shader : block.pixel_shader,
                  "state block references a deleted shader");
  }
  return D3D_OK;
}

HRESULT shader_api_apply_block(ShaderApi& api, const ShaderBlockState& block) {
  // Both shaders are checked before the first write, so a block that names a deleted shader
  // changes nothing at all.
  const HRESULT valid = shader_api_validate_block(api, block);
  if (valid != D3D_OK) return valid;
  if (block.constants_first) apply_block_constants(api, block);
  // The null block sends the call to the device's current state. The handle passed validation just
  // above, so the result is not looked at. This bind also loads embedded constants, which is why
  // the constants go before or after it.
  if (block.vertex_captured) shader_api_set_vertex_shader(api, block.vertex_shader, nullptr);
  if (block.pixel_captured) shader_api_set_pixel_shader(api, block.pixel_shader, nullptr);
  if (!block.constants_first) apply_block_constants(api, block);
  log_message(LogLevel::Trace,
              "Vulkan shader API block apply: vertex=%d pixel=%d vertex_constants=%zu pixel_constants=%zu "
              "shaders_after_constants=%d",
              block.vertex_captured ? 1 : 0, block.pixel_captured ? 1 : 0, block.vertex_constant_mask.count(),
              block.pixel_constant_mask.count(), block.constants_first ? 1 : 0);
  return D3D_OK;
}

void shader_api_reset(ShaderApi& api) {
  api.current_vertex_shader = 0;
  api.current_pixel_shader = 0;
  // Sets all 96 vertex registers to zero. Shader records are not touched, so existing handles can
  // be bound again after the reset.
  api.vertex_constants = {};
  log_message(LogLevel::Debug,
              "Vulkan shader API reset: vertex_programs=%zu pixel_programs=%zu pixel_constants=preserved",
              api.vertex_shaders.size(), api.pixel_shaders.size());
}

// Needs the bridge to be alive still, because each program goes back to it. The loops only
// release, and the tables are emptied after them, so no entry is erased during iteration.
void shader_api_destroy(ShaderApi& api) {
  for (auto& [handle, record] : api.vertex_shaders) {
    api.bridge->release_vertex_program(record.program);
    log_message(LogLevel::Debug, "Vulkan API vertex shader destroy: handle=0x%lx reason=device",
                static_cast<unsigned long>(handle));
  }
  for (auto& [handle, record] : api.pixel_shaders) {
    release_pixel_record(*api.bridge, record);
    log_message(LogLevel::Debug, "Vulkan API pixel shader destroy: handle=0x%lx reason=device",
                static_cast<unsigned long>(handle));
  }
  api.vertex_shaders.clear();
  api.pixel_shaders.clear();
  api.current_vertex_shader = 0;
  api.current_pixel_shader = 0;
}

#if VORLA_TEST_SEAMS
// Storing 0x40000000 makes the next allocation answer 0, as if the handle space were used up.
void set_shader_handle_counter_for_testing(uint64_t value) { g_handle_counter.store(value); }
#endif

}  // namespace vorla::vk
