#pragma once
// Steps every linkage route of this folder shares: plan bookkeeping, the
// pixel program's sampler specialisation and the pixel half's options.

#include <cstddef>
#include <cstdint>

#include "runtime/shader/linkage/program23_linkage.h"

namespace vorla::shader::linkage_steps {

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

Program23Linkage failed_linkage(const DecodeStatus& status);

}  // namespace vorla::shader::linkage_steps
