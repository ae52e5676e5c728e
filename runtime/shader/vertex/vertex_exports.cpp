/*
 * Reduces a module's recorded read and write masks to one small summary, and locates single
 * outputs for code that has to refer to them. Each output record is paired with the mask at the
 * same position and filed by its role, so records and masks must keep one order. The lookup
 * functions turn a role and index into a position, or into the GLSL text that reads it.
 */
#include "runtime/shader/vertex/vertex_exports.h"

#include "runtime/shader/module_description.h"
#include "runtime/shader/glsl/glsl_text.h"

namespace vorla::shader {

VertexExportSummary summarize_vertex_exports(const ir::shader::Module& module, uint8_t table) noexcept {
  VertexExportSummary summary;
  summary.input_masks = module.summary.input_reads;
  summary.relative_addressing = module.summary.uses_relative;
  const std::array<uint8_t, 16>& masks =
      table == kExportsWritten ? module.summary.output_writes : module.summary.output_defined;
  // Output positions past the summary's table have no recorded mask.
  const size_t count = module.outputs.size() < masks.size() ? module.outputs.size() : masks.size();
  // If two records share a role and index, the later mask replaces the earlier one, whereas
  // find_module_output returns the first.
  for (size_t i = 0; i < count; ++i) {
    const ir::shader::Output& output = module.outputs[i];
    const uint8_t mask = masks[i];
    switch (output.role) {
      case kOutputPosition:
        summary.position_mask = mask;
        break;
      case kOutputColor:
        // An index beyond the table is skipped rather than written out of bounds.
        if (output.role_index < summary.color_masks.size()) summary.color_masks[output.role_index] = mask;
        break;
      case kOutputTexcoord:
        if (output.role_index < summary.texcoord_masks.size()) summary.texcoord_masks[output.role_index] = mask;
        break;
      case kOutputFog:
        summary.fog_mask = mask;
        break;
      case kOutputPointSize:
        summary.point_size_mask = mask;
        break;
      default:
        break;
    }
  }
  return summary;
}

VertexExportSummary vertex_exports_written(const ir::shader::Module& module) noexcept {
  return summarize_vertex_exports(module, kExportsWritten);
}

VertexExportSummary vertex_exports_defined(const ir::shader::Module& module) noexcept {
  return summarize_vertex_exports(module, kExportsDefined);
}

uint16_t find_module_output(const ir::shader::Module& module, uint8_t kind, uint8_t index) noexcept {
  // Stopping short of kNoModuleOutput keeps a real position from being mistaken for the sentinel.
  for (size_t i = 0; i < module.outputs.size() && i < kNoModuleOutput; ++i)
    if (module.outputs[i].role == kind && module.outputs[i].role_index == index) return static_cast<uint16_t>(i);
  return kNoModuleOutput;
}

std::string semantic_output_ref(const ir::shader::Module& module, uint8_t kind, uint8_t index) {
  const uint16_t position = find_module_output(module, kind, index);
  if (position == kNoModuleOutput) return "vec4(0.0)";
  GlslText text;
  text << "vorla_output[" << position << "]";
  return text.release();
}

}  // namespace vorla::shader
