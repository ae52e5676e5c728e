// Vertex shader 1.1 programs and the draws that use them: from vertices the
// CPU converted into the sixteen input registers, uploaded into the frame
// slot's page, or straight from a resident buffer when Vulkan can read the
// declaration as it is.

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/shader/vertex/semantic_vertex96.h"
#include "runtime/shader/vertex_input.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/shader_compiler.h"

namespace vorla::vk {
namespace {

// Creating a program turns a shader module into GLSL, compiles it and wraps the Vulkan module in a
// shared record. prepare_vertex_input may then mark that record as direct when the device can
// fetch the declaration's formats. draw_program_buffer needs the mark, while draw_programmable
// works without it by copying converted vertices into the frame's upload page. Both draws go
// through validate_programmable_draw, then either queue themselves for later replay or build a
// pipeline key, bind the state and record. The upload page and its cursor live in the frame and
// are shared by successive draws.
constexpr uint64_t kUploadPageBytes = 4u << 20;
constexpr size_t kMaxProgramVertices = 16384;
// Set in the first state flag word of a draw whose program has normal_semantic.
constexpr uint32_t kNormalSemanticFlag = 0x80;
// Largest base vertex that survives the cast to the signed offset of vkCmdDrawIndexed.
constexpr uint32_t kMaxBaseVertex = 0x7FFFFFFF;

// Vulkan formats of the Direct3D 8 declaration types 0-7.
constexpr VkFormat kDeclarationFormats[8] = {
    VK_FORMAT_R32_SFLOAT,     VK_FORMAT_R32G32_SFLOAT,      VK_FORMAT_R32G32B32_SFLOAT,
    VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_USCALED,
    VK_FORMAT_R16G16_SSCALED, VK_FORMAT_R16G16B16A16_SSCALED};

// Refusals repeat draw after draw: each reason is thinned on its own.
bool log_programmable_refusal(uint64_t program, const char* reason) {
  log_error_thinned(reason, "Vulkan programmable vertex draw rejected: program=%llu reason=%s", ull(program),
                    reason);
  return false;
}

// Collects what selects a pipeline for a program draw. The direct_declaration field keeps its
// default here; draw_program_buffer sets it afterwards.
PrimitiveRenderer::PipelineKey program_draw_key(uint32_t stride, uint32_t topology, const DrawStateA& state,
                                                const PrimitiveRenderer::VertexProgram& program,
                                                const std::optional<PrimitiveRenderer::PixelStage>& pixel) {
  PrimitiveRenderer::PipelineKey key;
  key.stride = stride;
  key.topology = topology;
  // Takes the leading bytes of the state, as many as the key holds, so the order of the fields in
  // DrawStateA is part of the key's meaning.
  std::memcpy(key.render_state, &state, sizeof(key.render_state));
  key.vertex_program = program.id;
  key.input_mask = program.input_mask;
  // Zero stands for a draw without a pixel program.
  key.pixel_program = pixel && pixel->program ? pixel->program->id : 0;
  return key;
}

}  // namespace

// Returns an empty pointer on failure, whether the module is missing, the generator refuses, the
// compiler is unavailable or Vulkan rejects the words.
std::shared_ptr<PrimitiveRenderer::VertexProgram> PrimitiveRenderer::create_vertex_program(
    const std::shared_ptr<const ir::shader::Module>& module, uint16_t option_word,
    const shader::VertexNormalSemantic& normal, uint32_t pass_through) {
  try {
    if (!session_active() || !module) return {};
    vorla::shader::SemanticVertex96Options options;
    // The set and binding are written into the generated source, so the descriptors bound for the
    // draw must offer the constants at the same place.
    options.descriptor_set = 0;
    options.constants_binding = 2;
    options.available_attribute_mask = option_word;
    options.normal_register = normal.input_register;
    options.normal_constant_base = normal.first_constant;
    // Vulkan lets a shader use clip distances only when the device feature is enabled, so the
    // source is generated with or without them accordingly.
    options.user_clip = clip_distance_supported_ ? 1 : 0;
    vorla::shader::SemanticVertex96Program emitted = vorla::shader::emit_semantic_vertex96_glsl(*module, options, true);
    if (!emitted.status.ok) return {};
    if (!ensure_compiler()) return {};
    const ShaderCompileResult compiled = compile_program_stage(kShaderStageVertex, emitted.source);
    if (compiled.diagnostics.code != kCompileOk || compiled.words.empty()) return {};

    // The deleter is attached before any field is filled, so later failures and exceptions clean
    // up through it as well. It calls back into the renderer, which therefore has to outlive its
    // programs.
    std::shared_ptr<VertexProgram> program(new VertexProgram, [this](VertexProgram* p) {
      destroy_program_module(p->module);
      if (p->id != 0) {
        log_message(LogLevel::Debug, "Vulkan session=%llu vertex program destroy: id=%llu", ull(p->session),
                    ull(p->id));
      }
      delete p;
    });
    // Register 15 with first constant 93 is the highest pair accepted; one more in either turns
    // the semantic off for this program.
    program->normal_semantic = normal.input_register <= 15 && normal.first_constant <= 93;
    program->ir_module = module;
    program->pass_through = pass_through;
    program->id = program_id_++;
    program->session = session_id_;
    // The compiler has already read this text, so it can be moved out; the masks read below are
    // separate members of emitted.
    program->source = std::move(emitted.source);
    program->input_mask = emitted.input_mask;
    program->diffuse_mask = emitted.color_export_masks[0];
    program->specular_mask = emitted.color_export_masks[1];
    program->texcoord_masks = emitted.texcoord_export_masks;
    program->fog_written = emitted.fog_written ? 1 : 0;
    program->point_size_written = emitted.point_size_written ? 1 : 0;
    program->relative_addressing = emitted.relative_addressing;
    ++vertex_programs_;
    log_message(LogLevel::Debug, "Vulkan session=%llu vertex program create: id=%llu words=%zu inputs=0x%x",
                ull(session_id_), ull(program->id), compiled.words.size(), static_cast<unsigned>(program->input_mask));
    VkResult created = VK_SUCCESS;
    program->module = create_program_module(compiled.words, created);
    if (program->module == VK_NULL_HANDLE) {
      log_message(LogLevel::Error, "Vulkan vertex module creation failed: result=%d", static_cast<int>(created));
      return {};
    }
    return program;
  } catch (const std::exception& e) {
    log_message(LogLevel::Error, "Vulkan vertex program creation failed: %s", e.what());
    return {};
  }
}

// Tries to let the program read its vertices straight from a buffer. Leaving early is no error:
// direct stays false and draws have to use converted vertices. Once a declaration has been
// accepted, later calls change nothing.
void PrimitiveRenderer::prepare_vertex_input(const std::shared_ptr<VertexProgram>& program,
                                             const vorla::shader::VertexInputLayout& layout) {
  if (!program || program->session != session_id_ || program->direct) return;
  // The mask must be exactly 1, so only declarations that read stream 0 alone qualify. A mask of 3
  // would need a second buffer binding, which draw_program_buffer does not make.
  if (layout.read_stream_mask != 1) {
    log_message(LogLevel::Debug, "Vulkan vertex input conversion retained: program=%llu streams=0x%x",
                ull(program->id), static_cast<unsigned>(layout.read_stream_mask));
    return;
  }
  std::array<VertexAttribute, 16> attributes{};
  uint32_t count = 0;
  for (uint32_t e = 0; e < layout.element_count && e < layout.elements.size(); ++e) {
    const vorla::shader::VertexInputElement& element = layout.elements[e];
    // Registers the shader does not read are skipped before the format checks, so an unsupported
    // element there does not spoil the declaration. With mask 0x5 only registers 0 and 2 matter.
    if ((program->input_mask & (1u << element.input_register)) == 0) continue;
    // The type has to be tested before it indexes the eight-entry format table, and the device
    // limits how far into a vertex an attribute may start.
    if (element.type >= 8 || element.offset > max_vertex_input_attribute_offset_) return;
    const VkFormat format = kDeclarationFormats[element.type];
    VkFormatProperties properties{};
    api_.vkGetPhysicalDeviceFormatProperties(physical_, format, &properties);
    // Vulkan does not promise vertex fetch for all of these formats, so the device is asked about
    // each one used.
    if ((properties.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) == 0) {
      log_message(LogLevel::Debug, "Vulkan vertex input conversion retained: program=%llu unsupported_format=%d",
                  ull(program->id), static_cast<int>(format));
      return;
    }
    attributes[count++] = {element.input_register, 0, static_cast<uint32_t>(format), element.offset};
  }
  if (count == 0) return;
  // The attributes were gathered in a local array and are stored only now, so a declaration
  // refused halfway leaves the program as it was.
  program->attributes = attributes;
  program->attribute_count = count;
  program->stride = layout.stream_used_extents[0];
  program->direct = true;
  log_message(LogLevel::Debug, "Vulkan direct vertex declaration: program=%llu attributes=%u extent=%u",
              ull(program->id), count, program->stride);
}

// Holds the checks that both draw paths need before they touch the frame. The draws call it again
// when a deferred one is replayed, because the recording state may have changed in between.
bool PrimitiveRenderer::validate_programmable_draw(const std::shared_ptr<VertexProgram>& program,
                                                   const shader::VertexGlslUniforms& uniforms,
                                                   const Constants& constants,
                                                   const std::optional<PixelStage>& pixel) const {
  if (!validate_pixel_stage(pixel)) return false;
  // The id is taken before the program is checked, so that a missing program can still be logged,
  // as 0.
  const uint64_t id = program ? program->id : 0;
  if (!recording_ || !session_active() || active_frame().current_set == VK_NULL_HANDLE)
    return log_programmable_refusal(id, "no active command batch or descriptors");
  if (!program || program->module == VK_NULL_HANDLE || program->session != session_id_)
    return log_programmable_refusal(id, "missing or foreign program");
  for (const TextureStageWords& stage : constants.fixed.stages)
    if (stage.parameters[0] >= 8) return log_programmable_refusal(id, "texture coordinate selector");
  // Outputs the program never writes (colours, coordinates, fog) reach the
  // pixel side as zero, as Direct3D 8 defines them: the generated program
  // writes every output, zero where the shader does not.
  if (constants.state.flags[0] & kDrawPreTransformed)
    return log_programmable_refusal(id, "programmable vertices use clip-space output");
  // A NaN or an infinity here would spread into the positions computed from these values.
  for (float value : uniforms.clip_scale_bias)
    if (!std::isfinite(value)) return log_programmable_refusal(id, "nonfinite clip boundary");
  return true;
}

// Draws a triangle list from converted vertices, indexed when indices is not empty. Both arrays
// are copied during the call or into the deferred closure, so the caller may reuse them as soon as
// it returns.
bool PrimitiveRenderer::draw_programmable(std::span<const ProgramVertex> vertices,
                                          const std::shared_ptr<VertexProgram>& program,
                                          const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                                          const DrawStateA& state, const std::optional<PixelStage>& pixel,
                                          std::span<const uint32_t> indices) {
  if (!validate_programmable_draw(program, uniforms, constants, pixel)) return false;
  // The number that must divide by three is the one actually drawn: 4 vertices with 6 indices
  // pass, 4 vertices alone do not.
  const size_t drawn = indices.empty() ? vertices.size() : indices.size();
  if (vertices.empty() || vertices.size() > kMaxProgramVertices || drawn % 3 != 0)
    return log_programmable_refusal(program->id, "triangle-list vertex count");
  const uint64_t vertex_bytes = uint64_t{sizeof(ProgramVertex)} * vertices.size();
  const uint64_t index_bytes = uint64_t{sizeof(uint32_t)} * indices.size();
  if (vertex_bytes <= kUploadPageBytes && index_bytes > kUploadPageBytes - vertex_bytes)
    return log_programmable_refusal(program->id, "indexed upload byte budget");
  // An index past the end would make the GPU read whatever follows this draw's vertices in the
  // shared page.
  for (uint32_t index : indices)
    if (index >= vertices.size()) return log_programmable_refusal(program->id, "index outside converted vertex range");
  try {
    if (!check_gtao_draw_ordering(constants, state, pixel)) return false;
    // Once deferral is active, later draws are queued too, even if they would not start it
    // themselves; otherwise they would overtake the ones waiting.
    if (gtao_draw_deferrable(constants, state, pixel) || gtao_deferral_active()) {
      // The replay comes back through this path with its own copies.
      std::vector<ProgramVertex> owned_vertices(vertices.begin(), vertices.end());
      std::vector<uint32_t> owned_indices(indices.begin(), indices.end());
      return queue_deferred_draw(deferred_draw(
          [this, owned_vertices = std::move(owned_vertices), owned_indices = std::move(owned_indices), program,
           uniforms, constants, state, pixel] {
            return draw_programmable(owned_vertices, program, uniforms, constants, state, pixel, owned_indices);
          },
          vertex_bytes + index_bytes, state));
    }

    FrameContext& frame = active_frame();
    const uint64_t bytes = vertex_bytes + index_bytes;
    // The cursor never passes the page size, so the subtraction cannot wrap. With 304 bytes left,
    // a draw of 512 starts a new page; the old one stays alive through the retain calls of the
    // draws that used it.
    if (!frame.programmable_upload || kUploadPageBytes - frame.programmable_upload_cursor < bytes) {
      std::shared_ptr<Buffer> page = create_resident_buffer(static_cast<uint32_t>(kUploadPageBytes), kUploadPageBytes);
      if (!page) return log_programmable_refusal(program->id, "programmable upload page allocation");
      frame.programmable_upload = std::move(page);
      frame.programmable_upload_cursor = 0;
    }
    // Counted at the first use of a page and not at its allocation, so a page that is still there
    // with its cursor at zero counts as well.
    if (frame.programmable_upload_cursor == 0) {
      ++frame.programmable_upload_pages;
      log_message(LogLevel::Debug, "Vulkan programmable upload page: session=%llu frame=%llu page=%u capacity=%llu",
                  ull(session_id_), ull(frame_serial_), frame.programmable_upload_pages, ull(kUploadPageBytes));
    }
    retain_in_frame(frame.programmable_upload);
    const uint64_t cursor = frame.programmable_upload_cursor;
    uint8_t* page_bytes = static_cast<uint8_t*>(frame.programmable_upload->mapped);
    // Indices follow directly behind their vertices. Vulkan needs 32-bit indices at a multiple of
    // four, which holds as long as the size of ProgramVertex is one.
    std::memcpy(page_bytes + cursor, vertices.data(), vertex_bytes);
    if (!indices.empty()) std::memcpy(page_bytes + cursor + vertex_bytes, indices.data(), index_bytes);

    // The flag goes into a copy, since the caller's constants are const and may serve other draws.
    Constants drawn_constants = constants;
    if (program->normal_semantic) drawn_constants.state.flags[0] |= kNormalSemanticFlag;
    const PipelineKey key = program_draw_key(sizeof(ProgramVertex), kTriangleList, state, *program, pixel);
    bind_draw_state(key, drawn_constants, state, program->module, &uniforms, pixel ? &*pixel : nullptr, program.get(),
                    nullptr);
    // Binding at the cursor makes this draw's first vertex number 0, so the indices work unchanged
    // and the vertex offset of the draw stays 0.
    bind_vertex_buffer_cached(frame.programmable_upload->handle, cursor);
    if (!indices.empty()) {
      bind_index_buffer_cached(frame.programmable_upload->handle, cursor + vertex_bytes, VK_INDEX_TYPE_UINT32);
      api_.vkCmdDrawIndexed(frame.command, static_cast<uint32_t>(indices.size()), 1, 0, 0, 0);
    } else {
      api_.vkCmdDraw(frame.command, static_cast<uint32_t>(vertices.size()), 1, 0, 0);
    }
    ++frame.draws;
    // The cursor moves only after the draw is recorded. If binding throws, no draw refers to the
    // copied bytes and the next one overwrites them.
    frame.programmable_upload_cursor += bytes;
    frame.programmable_upload_bytes += bytes;
    program_vertices_ += vertices.size();
    program_indices_ += indices.size();
    program_upload_bytes_ += bytes;
    log_message(LogLevel::Trace, "Vulkan session=%llu programmable draw: program=%llu vertices=%zu bytes=%llu inputs=0x%x",
                ull(session_id_), ull(program->id), vertices.size(), ull(bytes),
                static_cast<unsigned>(program->input_mask));
    return true;
  } catch (const std::exception& e) {
    log_message(LogLevel::Error, "Vulkan programmable vertex draw failed: %s", e.what());
    return false;
  }
}

// Draws from resident buffers without copying vertices, for a program that prepare_vertex_input
// marked as direct. For an indexed draw, first and count are in indices, otherwise in vertices.
bool PrimitiveRenderer::draw_program_buffer(const std::shared_ptr<Buffer>& vertices, uint32_t stride,
                                            uint32_t topology, uint32_t count, uint32_t first,
                                            const std::shared_ptr<Buffer>& indices, uint32_t index_format,
                                            uint32_t base_vertex, const std::shared_ptr<VertexProgram>& program,
                                            const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                                            const DrawStateA& state, const std::optional<PixelStage>& pixel) {
  if (!validate_programmable_draw(program, uniforms, constants, pixel)) return false;
  // validate_programmable_draw has already ruled out a null program, so direct can be read here.
  // Topologies 2 to 6 are accepted, not just triangle lists.
  if (!vertices || !program->direct || stride == 0 || stride > max_vertex_input_binding_stride_ || count == 0 ||
      topology < 2 || topology > 6)
    return false;
  // The base vertex matters only with indices, so an unindexed draw passes whatever its value.
  if (indices && (base_vertex > kMaxBaseVertex || (index_format != kIndex16 && index_format != kIndex32)))
    return false;
  try {
    if (!check_gtao_draw_ordering(constants, state, pixel)) return false;
    if (gtao_draw_deferrable(constants, state, pixel) || gtao_deferral_active()) {
      return queue_deferred_draw(deferred_draw(
          [=, this] {
            return draw_program_buffer(vertices, stride, topology, count, first, indices, index_format, base_vertex,
                                       program, uniforms, constants, state, pixel);
          },
          0, state));
    }
    retain_in_frame(vertices);
    if (indices) retain_in_frame(indices);
    Constants drawn_constants = constants;
    if (program->normal_semantic) drawn_constants.state.flags[0] |= kNormalSemanticFlag;
    PipelineKey key = program_draw_key(stride, topology, state, *program, pixel);
    // The same program can also be drawn from converted vertices, whose input layout differs, so
    // this mark keeps the two pipelines apart.
    key.direct_declaration = 1;
    bind_draw_state(key, drawn_constants, state, program->module, &uniforms, pixel ? &*pixel : nullptr, program.get(),
                    nullptr);
    FrameContext& frame = active_frame();
    bind_vertex_buffer_cached(vertices->handle, 0);
    if (indices) {
      bind_index_buffer_cached(indices->handle, 0,
                               index_format == kIndex16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
      // Vulkan adds the base vertex to each index after fetching it: index 3 with base 100 reads
      // vertex 103. The buffer is bound at offset 0, so that counts from its start.
      api_.vkCmdDrawIndexed(frame.command, count, 1, first, static_cast<int32_t>(base_vertex), 0);
      direct_program_indices_ += count;
    } else {
      api_.vkCmdDraw(frame.command, count, 1, first, 0);
    }
    ++frame.draws;
    ++direct_program_draws_;
    log_message(LogLevel::Trace, "Vulkan direct programmable draw: program=%llu topology=%lu count=%u stride=%u indexed=%d",
                ull(program->id), static_cast<unsigned long>(topology), count, stride, indices ? 1 : 0);
    return true;
  } catch (const std::exception& e) {
    log_message(LogLevel::Error, "Vulkan direct programmable draw failed: %s", e.what());
    return false;
  }
}

}  // namespace vorla::vk
