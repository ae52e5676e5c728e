// The bridge's program import: vertex shaders 1.1 and pixel shaders 1.x
// become IR shader modules, then execution programs (and, for a vertex
// shader with a declaration, an input layout) created through the IR client.

#include "runtime/d3d8vk/bridge/bridge_programs.h"

#include <utility>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/bridge/bridge_state.h"
#include "runtime/ir/shared_checks.h"
#include "runtime/ir/stream/client.h"
#include "runtime/shader/module_description.h"
#include "runtime/shader/pixel/pixel_sealing.h"
#include "runtime/shader/vertex/vertex_import.h"
#include "runtime/shader/vertex_input.h"

namespace vorla::vk::irbridge {
namespace {

// The two values program_kind takes here. Each description sets one of them together with its own
// module field and leaves the other stage's module unset.
constexpr uint8_t kProgramLegacyVertex = 1;
constexpr uint8_t kProgramLegacyPixel = 2;

// Slot 0 of the importer's colour masks becomes diffuse and slot 1 specular; everything else is
// carried over under its own name.
VertexProgramInterface interface_of(const vorla::shader::VertexImportResult& imported) {
  VertexProgramInterface description;
  description.input_mask = imported.input_mask;
  description.diffuse_mask = imported.color_output_masks[0];
  description.specular_mask = imported.color_output_masks[1];
  description.texcoord_masks = imported.texcoord_output_masks;
  description.fog_written = imported.fog_written;
  description.point_size_written = imported.point_size_written;
  description.relative_addressing = imported.relative_addressing;
  description.executable_instruction_count = imported.executable_instruction_count;
  description.decoded_instruction_count = imported.decoded_instruction_count;
  return description;
}

// Repeats the sampler choices of the import options in the program's description, because
// make_pixel_program derives the specialisation flags from the description and not from the
// options.
ir::ProgramDescription pixel_program_description(std::shared_ptr<const ir::shader::Module> module,
                                                 const vorla::shader::PixelImportOptions& options) {
  ir::ProgramDescription description;
  description.program_kind = kProgramLegacyPixel;
  description.fragment_module = std::move(module);
  description.projected_mask = options.projected_mask;
  // The bound is the options' array, so the description's projected_components must have at least
  // as many entries.
  for (size_t stage = 0; stage < options.projection_components.size(); ++stage) {
    description.projected_components[stage] = options.projection_components[stage];
  }
  description.cube_sampler_mask = options.cube_mask;
  description.comparison_sampler_mask = options.depth_mask;
  return description;
}

// What the pixel stage reads of the vertex stage's colours and coordinate
// sets under the program's sample signature; false for an input the vertex
// stage cannot supply.
bool read_stage_usage(const ir::shader::Module& module, const ir::shader::ModuleSummary& specialised,
                      StageUsage& usage) {
  // The masks below are only ever ORed into, so whatever the caller's record held has to be
  // cleared first.
  usage = StageUsage{};
  for (const ir::shader::Input& input : module.inputs) {
    // A slot past the end of input_reads counts as unread, so it is skipped and does not refuse
    // the program.
    const uint8_t read = input.slot < specialised.input_reads.size() ? specialised.input_reads[input.slot] : 0;
    // This comes before the semantic is looked at: a module may declare colour 2 and still pass,
    // as long as the specialised program reads none of its channels.
    if (read == 0) continue;
    if (input.semantic == vorla::shader::kInputColor) {
      // Inputs that share a semantic index merge their channels: reads of 1 and 4 on colour 0 give
      // a diffuse mask of 5.
      if (input.semantic_index == 0) usage.diffuse_mask |= read;
      else if (input.semantic_index == 1) usage.specular_mask |= read;
      else return false;
    } else if (input.semantic == vorla::shader::kInputTexcoord) {
      if (input.semantic_index >= usage.coordinate_masks.size()) return false;
      usage.coordinate_masks[input.semantic_index] |= read;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

vorla::shader::PixelImportOptions api_pixel_import_options() {
  vorla::shader::PixelImportOptions options;
  // The defaults are filled in first so that the flag set after them stands.
  vorla::shader::init_pixel_import_options(options);
  options.omit_constant_definitions = 1;
  return options;
}

// Works in the order import, input layout, program, and returns null at the first step that fails.
// A null layout pointer is not a failure; it gives a program without an input layout.
std::shared_ptr<Bridge::VertexProgram> Bridge::import_vertex_program(const vorla::shader::DecodedShaderProgram& function,
                                                                     uint16_t input_mask, uint16_t normal_register,
                                                                     uint16_t normal_constant,
                                                                     const vorla::shader::VertexInputLayout* layout) {
  const vorla::shader::VertexImportResult imported =
      vorla::shader::import_vertex_shader(function, vorla::shader::init_vertex_import_options(input_mask), true);
  if (!imported.status.ok || imported.module == nullptr) return nullptr;

  ir::Client& client = *state_->client;
  std::shared_ptr<execution::InputLayout> input_layout;
  if (layout != nullptr) {
    // The element array is local and only lent to the client for the call that creates the layout.
    std::vector<ir::InputElement> elements(layout->element_count);
    for (uint32_t i = 0; i < layout->element_count; ++i) {
      const vorla::shader::VertexInputElement& element = layout->elements[i];
      elements[i] = ir::InputElement{element.stream, element.input_register,
                                     static_cast<ir::ValueType>(element.type), element.offset};
    }
    input_layout = client.ir_create_input_layout(elements.data(), static_cast<uint32_t>(elements.size()));
    if (input_layout == nullptr) return nullptr;
  }

  ir::ProgramDescription description;
  description.program_kind = kProgramLegacyVertex;
  description.vertex_module = imported.module;
  // The description refers to the layout by its resource, which is why the layout has to be
  // created before the program.
  if (input_layout != nullptr) description.input_layout = input_layout->resource;
  description.input_register_mask = input_mask;
  description.authored_normal_register = normal_register;
  description.authored_normal_base = normal_constant;
  std::shared_ptr<execution::Program> program = client.ir_create_program(description);
  if (program == nullptr) {
    // No VertexProgram exists yet to carry the layout to release_vertex_program, so the layout
    // made a moment ago is released here.
    if (input_layout != nullptr) client.release_resource(input_layout->resource, input_layout->lease);
    return nullptr;
  }

  auto result = std::make_shared<VertexProgram>();
  result->program = std::move(program);
  result->input_layout = std::move(input_layout);
  result->interface_description = interface_of(imported);
  // Without a program interface both direct-input fields keep their zeros, which means no direct
  // reading of vertex streams.
  if (result->program->program_interface.has_value()) {
    result->direct_input = result->program->program_interface->direct_input;
    result->direct_input_stride = result->program->program_interface->input_byte_extent;
  }
  return result;
}

std::shared_ptr<Bridge::PixelProgram> Bridge::import_pixel_program(const vorla::shader::DecodedShaderProgram& function,
                                                                   const vorla::shader::PixelImportOptions& options) {
  // Each attempt counts, whether it succeeds or not. The failure counter below covers sealing
  // only; a null from make_pixel_program does not raise it.
  ++state_->counters.pixel_imports;
  vorla::shader::PixelSealResult sealed = vorla::shader::seal_pixel_semantics(function, options, true);
  if (!sealed.status.ok || sealed.module == nullptr) {
    ++state_->counters.failed_pixel_imports;
    return nullptr;
  }
  // The log reads the module through this reference, so it has to come before the pointer is moved
  // into make_pixel_program.
  const ir::shader::Module& module = *sealed.module;
  log_message(LogLevel::Debug,
              "D3D8 semantic fragment import: schema=%u source_executable=%u operations=%u owned_bytes=%llu",
              module.hash.version, sealed.summary.executable_instruction_count, module.summary.operation_count,
              static_cast<unsigned long long>(module.owned_bytes));
  return make_pixel_program(std::move(sealed.module), sealed.summary, options);
}

// Starts from a sealed module, so a projection variant can be made from its base's module with
// other options and without sealing again; the summary is stored as given. Every check runs before
// the program is created, so a refusal has no renderer resource to release.
std::shared_ptr<Bridge::PixelProgram> Bridge::make_pixel_program(std::shared_ptr<const ir::shader::Module> module,
                                                                 const vorla::shader::PixelSourceSummary& summary,
                                                                 const vorla::shader::PixelImportOptions& options) {
  if (module == nullptr || module->stage != ir::shader::kStageFragment) return nullptr;
  // The pointer is copied here and not moved, since the module is read below and finally kept in
  // the result.
  ir::ProgramDescription description = pixel_program_description(module, options);
  // One sampler cannot be both cube and comparison. Cube mask 3 with comparison mask 2 shares bit
  // 1 and is refused; masks 1 and 2 pass.
  if ((description.cube_sampler_mask & description.comparison_sampler_mask) != 0) return nullptr;

  // The flags come from the same description that creates the program, so the input reads found
  // here belong to this program's sampler signature and not to the module in general.
  const ir::shader::SamplerSpecialization specialised =
      ir::shader::specialize_fragment_samplers(*module, ir::derive_program_flags(description));
  if (specialised.diagnostic.code != ir::shader::kModuleAccepted) return nullptr;
  StageUsage usage;
  if (!read_stage_usage(*module, specialised.summary, usage)) return nullptr;

  std::shared_ptr<execution::Program> program = state_->client->ir_create_program(description);
  if (program == nullptr) return nullptr;
  auto result = std::make_shared<PixelProgram>();
  result->program = std::move(program);
  result->module = std::move(module);
  result->summary = summary;
  result->stage_usage = usage;
  return result;
}

// Releases the renderer's resources only when the caller holds the last reference. With a count of
// 2, say the handle and a draw in preparation, the first call just drops its reference and the
// second, now at 1, releases the program.
void Bridge::release_vertex_program(std::shared_ptr<VertexProgram>& program) {
  if (program != nullptr && program.use_count() == 1 && program->program != nullptr) {
    ir::Client& client = *state_->client;
    client.release_resource(program->program->resource, program->program->lease);
    // Only a program imported with a declaration has a layout; it is released after the program
    // that was described with it.
    if (program->input_layout != nullptr) {
      client.release_resource(program->input_layout->resource, program->input_layout->lease);
    }
  }
  // Runs on every path, so the caller's pointer is null afterwards whether or not anything was
  // released.
  program.reset();
}

// Follows the same last-reference rule as release_vertex_program. The IR module needs no call of
// its own, as its shared pointer frees it.
void Bridge::release_pixel_program(std::shared_ptr<PixelProgram>& program) {
  if (program != nullptr && program.use_count() == 1 && program->program != nullptr) {
    state_->client->release_resource(program->program->resource, program->program->lease);
  }
  program.reset();
}

}  // namespace vorla::vk::irbridge
