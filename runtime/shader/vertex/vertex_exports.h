#pragma once
// What a semantic vertex module hands to the stages after it: per input the
// components read, per output slot the components written (or defined, when
// an initialised output counts as well).

#include <array>
#include <cstdint>
#include <string>

#include "runtime/ir/shader/module.h"

namespace vorla::shader {

struct VertexExportSummary {
  std::array<uint8_t, 16> input_masks{};  // vN: components read, non-zero when read
  std::array<uint8_t, 2> color_masks{};
  std::array<uint8_t, 8> texcoord_masks{};
  uint8_t position_mask = 0;
  uint8_t fog_mask = 0;
  uint8_t point_size_mask = 0;
  uint8_t relative_addressing = 0;
  bool operator==(const VertexExportSummary&) const = default;
};
static_assert(sizeof(VertexExportSummary) == 30, "thirty byte fields");

inline constexpr uint8_t kExportsWritten = 0;
inline constexpr uint8_t kExportsDefined = 1;

// `table` kExportsWritten takes the written component masks, kExportsDefined
// the defined ones (written or initialised).
VertexExportSummary summarize_vertex_exports(const ir::shader::Module& module, uint8_t table) noexcept;
VertexExportSummary vertex_exports_written(const ir::shader::Module& module) noexcept;
VertexExportSummary vertex_exports_defined(const ir::shader::Module& module) noexcept;

inline constexpr uint16_t kNoModuleOutput = 0xFFFF;

// Position of the first output record of that kind and index, or kNoModuleOutput.
uint16_t find_module_output(const ir::shader::Module& module, uint8_t kind, uint8_t index) noexcept;

// "vorla_output[<position>]", or "vec4(0.0)" when the module has no such output.
std::string semantic_output_ref(const ir::shader::Module& module, uint8_t kind, uint8_t index);

}  // namespace vorla::shader
