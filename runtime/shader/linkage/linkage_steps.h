#pragma once
// Steps every linkage route of this folder shares: plan bookkeeping, the
// pixel program's sampler specialisation and the pixel half's options.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/shader/linkage/program23_linkage.h"
#include "runtime/shader/vertex/vertex_exports.h"

namespace vorla::shader::linkage_steps {

// The largest source budget a caller may give a generated program.
inline constexpr uint32_t kMaxSourceBudget = 1048576;

// Whether every component of `mask` lies within `outer`.
inline constexpr bool inside(uint8_t mask, uint8_t outer) { return (mask & ~outer) == 0; }

// A refusal of the linkage as a whole, tied to no instruction.
inline DecodeStatus refusal(DecodeReason code, const char* reason) { return DecodeStatus::failure(code, 0, 0, reason); }

// Vertex shader 1.0 and 1.1 words run only as sealed modules.
inline constexpr bool is_vs1_version_token(uint32_t token) { return token == 0xFFFE0100 || token == 0xFFFE0101; }

// Both halves at their defaults, every varying slot unassigned.
void reset_plan(Program23LinkPlan& plan);

// The next varying, from vertex slot `from` to pixel slot `to`.
void add_varying(Program23LinkPlan& plan, size_t from, size_t to);

// The next varying carries fog on both halves.
void add_fog_varying(Program23LinkPlan& plan);

// The request's cube, projected and depth-compare masks applied to a pixel
// program; nothing to do when all three are zero.
DecodeStatus specialize_pixel_samplers(PreparedProgram23& pixel, const Program23LinkRequest& request);

// Sampler masks, soft shadow, depth winner and thin surface of the pixel half.
void fill_pixel_half(Glsl23Options& pixel, const Program23LinkRequest& request, uint16_t samplers_read);

// The vertex input components a program reads, declared masks included when
// it addresses inputs relative to aL.
std::array<uint8_t, 16> vertex_inputs_read(const PreparedProgram23& vertex);

// What a register-model vertex program of model 1 or 2 reads and writes, as
// one summary for both the written and the defined table.
VertexExportSummary summarize_prepared_exports(const PreparedProgram23& vertex);

Program23Linkage failed_linkage(const DecodeStatus& status);

}  // namespace vorla::shader::linkage_steps
