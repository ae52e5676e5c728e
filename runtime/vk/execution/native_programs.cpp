// Program creation on the renderer: legacy vertex programs with their
// prepared input, fixed and legacy pixel programs, and linked shader model
// 2/3 programs with their fallback companion; and what each costs.

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>

#include "runtime/ir/program_modules.h"
#include "runtime/ir/shared_checks.h"
#include "runtime/shader/vertex_input.h"
#include "runtime/vk/execution/native_executor.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::execution {

namespace {

// Values of program_kind that create_native_program switches on. Kinds 3 and 4 take the same path,
// and a kind outside 0 to 4 leaves the record without a program.
constexpr std::uint8_t kFixedPixel = 0;
constexpr std::uint8_t kLegacyVertex = 1;
constexpr std::uint8_t kLegacyPixel = 2;
constexpr std::uint8_t kLinkedProgram = 3;
constexpr std::uint8_t kLinkedProgramAlternate = 4;

// What each record costs beside its texts and modules.
constexpr std::uint64_t kVertexProgramBytes = 353;
constexpr std::uint64_t kPixelProgramBytes = 313;
constexpr std::uint64_t kLinkedProgramBytes = 3137;

// Only the Direct3D 8 declaration types FLOAT1 to SHORT4 feed a legacy
// vertex program directly.
constexpr std::uint8_t kLargestDeclarationType = 7;

std::span<const std::uint32_t> words_of(const ir::ShaderSource& source) {
  return {source.tokens, source.tokens == nullptr ? 0u : source.token_count};
}

// The layout's attributes as a Direct3D 8 declaration, converted; empty when
// an attribute has another type or the declaration is refused.
std::optional<vorla::shader::VertexInputLayout> legacy_input_layout(std::span<const ir::InputElement> attributes) {
  vorla::shader::DecodedDeclaration declaration;
  for (const ir::InputElement& attribute : attributes) {
    const auto type = static_cast<std::uint8_t>(attribute.value_type);
    // Both tests also guard the array lookups below: the type indexes kVertexTypeBytes and the
    // stream indexes stream_extents. One unfit attribute refuses the whole layout.
    if (type > kLargestDeclarationType || attribute.stream >= vorla::shader::kVertexInputStreams) return std::nullopt;
    declaration.elements.push_back({attribute.stream, attribute.location, type, attribute.offset});
    // Added in 64 bits so that a large offset cannot wrap, then clamped to the 32-bit extent. The
    // extent of a stream grows to the furthest end seen: a 12-byte attribute at offset 0 and a
    // 4-byte one at offset 12 give 12, then 16.
    const std::uint64_t end = std::uint64_t{attribute.offset} + vorla::shader::kVertexTypeBytes[type];
    std::uint32_t& extent = declaration.stream_extents[attribute.stream];
    extent = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(extent, end), UINT32_MAX));
    declaration.stream_mask |= static_cast<std::uint16_t>(1u << attribute.stream);
    declaration.input_mask |= static_cast<std::uint16_t>(1u << (attribute.location & 15));
  }
  vorla::shader::VertexInputLayout layout = vorla::shader::convert_vertex_declaration(declaration, false);
  if (!layout.ok()) return std::nullopt;
  return layout;
}

// Works in order from program to input to description, and stores the program in the record last.
// Each early return therefore leaves vertex_program null, which tells the caller that there is
// nothing to publish.
void create_vertex_program(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer, Resources& resources,
                           const ir::ProgramDescription& description) {
  if (!description.vertex_module) return;
  const vk::shader::VertexNormalSemantic normal{description.authored_normal_register,
                                                description.authored_normal_base};
  std::shared_ptr<vk::PrimitiveRenderer::VertexProgram> program =
      renderer.create_vertex_program(description.vertex_module, description.input_register_mask, normal, 0);
  if (!program) return;
  if (!ir::is_empty(description.input_layout)) {
    // Superseded layouts are not accepted here: a layout that is unknown or no longer current
    // makes this throw instead of returning quietly.
    const NativeResourceRecord& layout = resources.resolve_native_resource(description.input_layout, false);
    const std::optional<vorla::shader::VertexInputLayout> input = legacy_input_layout(layout.attributes);
    // A program whose input cannot be prepared is dropped, not published.
    if (!input) return;
    renderer.prepare_vertex_input(program, *input);
  }
  ir::ProgramInterface& interface = record.description.program;
  // Input register n is reported at location n. A mask of 0x0005 fills entries 0 and 2 and leaves
  // the other entries as they were.
  for (std::uint32_t reg = 0; reg < 16; ++reg) {
    if ((program->input_mask & (1u << reg)) != 0) interface.input_locations[reg] = reg;
  }
  if (program->direct && program->stride != 0) {
    interface.direct_input = 1;
    interface.input_byte_extent = program->stride;
  }
  // Read before the move below empties the pointer. The text is counted by its capacity, the
  // memory it holds, and not by its length.
  record.description.byte_extent = program->source.capacity() + kVertexProgramBytes +
                                   ir::module_capture_bytes(description.vertex_module.get());
  record.vertex_program = std::move(program);
}

// The legacy pixel ABI: samplers from binding 0, signed sources available;
// everything else as the options' defaults.
vorla::shader::PixelGlslOptions legacy_pixel_options(const ir::ProgramDescription& description) {
  // The casts to eight bits lose nothing because create_pixel_program has already turned away any
  // of these four masks above 0xFF. Another caller would need the same check first.
  vorla::shader::PixelGlslOptions options;
  options.sampler_binding = 0;
  options.cube_mask = static_cast<std::uint8_t>(description.cube_sampler_mask);
  options.depth_mask = static_cast<std::uint8_t>(description.comparison_sampler_mask);
  options.mixed_sign_mask = static_cast<std::uint8_t>(description.sampler_mask);
  options.resident_mask = static_cast<std::uint8_t>(description.sampler_mask2);
  options.projected_mask = description.projected_mask;
  std::copy(std::begin(description.projected_components), std::end(description.projected_components),
            options.projection_components.begin());
  options.signed_sources_available = 1;
  options.receiver_output = description.receiver_output_policy;
  return options;
}

// Serves both pixel kinds. A refused mask, a legacy program without a fragment module and a null
// program from the renderer all end the same way, with pixel_program left null and no exception
// thrown here.
void create_pixel_program(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer,
                          const ir::ProgramDescription& description) {
  const std::uint32_t masks[] = {description.cube_sampler_mask, description.comparison_sampler_mask,
                                 description.sampler_mask, description.sampler_mask2};
  // Tested before any narrowing: 0x100 cast to eight bits would become 0, and the sampler at bit 8
  // would silently vanish.
  for (const std::uint32_t mask : masks) {
    if (mask > 0xFF) return;
  }
  std::shared_ptr<vk::PrimitiveRenderer::PixelProgram> program;
  if (description.program_kind == kFixedPixel) {
    program = renderer.create_fixed_pixel_program(static_cast<std::uint8_t>(description.cube_sampler_mask),
                                                  static_cast<std::uint8_t>(description.comparison_sampler_mask),
                                                  description.receiver_output_policy);
  } else if (description.fragment_module) {
    program = renderer.create_pixel_program(description.fragment_module, ir::derive_program_flags(description),
                                            legacy_pixel_options(description), 0);
  }
  if (!program) return;
  ir::ProgramInterface& interface = record.description.program;
  // Definitions are packed, so their position is not the stage number, which is stored as the
  // first field instead. A sampler mask of 0x05 appends two definitions, for stages 0 and 2.
  for (std::uint32_t stage = 0; stage < 8; ++stage) {
    if ((program->sampler_mask() & (1u << stage)) == 0) continue;
    const ir::shader::SampleEntry& entry = program->fragment.signature.entries[stage];
    interface.definitions.push_back({{stage, entry.shape, entry.projected, entry.projection_component, 0}});
  }
  interface.sampler_metadata = program->sampler_mask();
  record.description.byte_extent = program->fragment.source.size() + kPixelProgramBytes +
                                   ir::module_capture_bytes(description.fragment_module.get());
  record.pixel_program = std::move(program);
}

// Chooses among four renderer calls by the form in which each stage arrives: a stage with a module
// is passed as that module, and a stage without one as its token words. The casts of the cube and
// depth masks rely on create_linked_program having checked their ranges.
std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> link_program(vk::PrimitiveRenderer& renderer,
                                                                     const ir::ProgramDescription& description) {
  vk::Program23Request request;
  request.cube_mask = static_cast<std::uint8_t>(description.cube_sampler_mask);
  request.projected_mask = description.projected_mask;
  request.depth_compare_mask = static_cast<std::uint16_t>(description.comparison_sampler_mask);
  request.receiver_output = static_cast<vorla::shader::AuxiliaryReceiverOutput>(description.receiver_output_policy);
  // The register is signed, and a negative one counts as none. The sign test must come before the
  // cast, which would turn -1 into 4294967295.
  if (description.receiver_normal_declared != 0 && description.receiver_normal_register >= 0) {
    request.receiver_normal.enable = 1;
    request.receiver_normal.input_register = static_cast<std::uint32_t>(description.receiver_normal_register);
  }
  request.mixed_sign_mask = description.sampler_mask;
  request.resident_mask = description.sampler_mask2;
  request.constant_schema = description.parameter_schema;
  const std::span<const std::uint32_t> vertex_words = words_of(description.vertex_source);
  const std::span<const std::uint32_t> pixel_words = words_of(description.fragment_source);
  if (description.fragment_module) {
    request.signature = ir::derive_program_flags(description);
    return description.vertex_module
               ? renderer.create_shader_program23(description.vertex_module, description.fragment_module, request)
               : renderer.create_shader_program23_vertex_words(vertex_words, description.fragment_module, request);
  }
  return description.vertex_module
             ? renderer.create_shader_program23_pixel_words(description.vertex_module, pixel_words, request)
             : renderer.create_shader_program23_words(vertex_words, pixel_words, request);
}

// What one linked program holds itself: its record and both stage texts.
std::uint64_t linked_program_bytes(const vk::PrimitiveRenderer::ShaderProgram23& program) {
  // With a vertex text of 1000 bytes and a fragment text of 500 this gives 3137 + 1000 + 1 + 500 =
  // 4638.
  return kLinkedProgramBytes + program.link.vertex.text.size() + 1 + program.link.fragment.text.size();
}

// The modules the creation carried, shared by a program and its companion
// and so counted once in each record.
std::uint64_t shared_module_bytes(const ir::ProgramDescription& description) {
  return ir::module_capture_bytes(description.vertex_module.get()) +
         ir::module_capture_bytes(description.fragment_module.get());
}

void create_linked_program(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer, Resources& resources,
                           const ir::CreateProgram& operation, SourceLifetimes lifetimes) {
  const ir::ProgramDescription& description = operation.description;
  // Masks too wide for the casts in link_program return quietly with no program, while a null
  // program from the renderer throws.
  if (description.cube_sampler_mask > 0xFF || description.comparison_sampler_mask > 0xFFFF) return;
  std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> program = link_program(renderer, description);
  if (!program) throw std::runtime_error("Native linked program creation failed");
  record.description.program.sampler_metadata = program->sampler_mask & ir::kSamplerSlotMask;
  record.description.byte_extent = linked_program_bytes(*program) + shared_module_bytes(description);
  if (program->fallback) {
    const vk::PrimitiveRenderer::ShaderProgram23& fallback = *program->fallback;
    // The companion is published before its creator, which needs the new identity in its own
    // record. It watches the creator's source lease, so both lose their claim to stay at the same
    // time.
    record.companion = resources.publish_program_companion(operation.resource, lifetimes, program->fallback);
    // Publication moved the companion's record into the registry, so it is resolved again to fill
    // in its metadata there.
    NativeResourceRecord& companion = resources.resolve_native_resource(record.companion, false);
    companion.description.program.sampler_metadata = fallback.sampler_mask & ir::kSamplerSlotMask;
    companion.description.byte_extent = linked_program_bytes(fallback) + shared_module_bytes(description);
    record.description.program.companion = record.companion;
    // The creator also answers for the fallback's own bytes, but the shared modules are not added
    // twice. With programs of 5000 and 4000 bytes and modules of 800, this record counts 9800 and
    // the companion 4800.
    record.description.byte_extent += linked_program_bytes(fallback);
  }
  // Left until the companion is published, so that an exception on the way leaves this record
  // without a program.
  record.linked_program = std::move(program);
}

}  // namespace

NativeResourceRecord& create_native_program(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer,
                                            Resources& resources, const ir::CreateProgram& operation,
                                            SourceLifetimes lifetimes) {
  record.description.resource = operation.resource;
  // The record keeps a weak reference, so it does not prolong the source. If no lease matches, the
  // reference is expired, and the throw comes before any renderer work is done.
  record.source = find_native_entry_by_key(operation.resource, lifetimes);
  if (record.source.expired()) throw std::runtime_error("Native program creation lacks source lifetime");
  switch (operation.description.program_kind) {
    case kLegacyVertex:
      create_vertex_program(record, renderer, resources, operation.description);
      break;
    case kFixedPixel:
    case kLegacyPixel:
      create_pixel_program(record, renderer, operation.description);
      break;
    case kLinkedProgram:
    case kLinkedProgramAlternate:
      create_linked_program(record, renderer, resources, operation, lifetimes);
      break;
    default:
      break;
  }
  return record;
}

}  // namespace vorla::execution
