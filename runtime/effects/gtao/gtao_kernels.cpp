/*
 * Pairs each embedded SPIR-V compute module with its entry point in one constant table and hands
 * out views of it; the composite's two shader stages are served separately as bare word spans.
 * Callers receive spans over constant arrays and own nothing. Pipeline creation walks the table by
 * position, so the order of rows matters as much as their content.
 */
#include "runtime/effects/gtao/gtao_kernels.h"

#include <array>

#include "gtao_composite_fragment.spv.inc"
#include "gtao_composite_vertex.spv.inc"
#include "gtao_denoise_intermediate.spv.inc"
#include "gtao_denoise_last.spv.inc"
#include "gtao_downsample.spv.inc"
#include "gtao_main_0.spv.inc"
#include "gtao_main_1.spv.inc"
#include "gtao_main_2.spv.inc"
#include "gtao_main_3.spv.inc"
#include "gtao_normals.spv.inc"
#include "gtao_prefilter.spv.inc"
#include "gtao_prepare_multi.spv.inc"
#include "gtao_prepare_multi_full.spv.inc"
#include "gtao_prepare_multi_full_supplied.spv.inc"
#include "gtao_prepare_multi_supplied.spv.inc"
#include "gtao_prepare_single.spv.inc"
#include "gtao_prepare_single_full.spv.inc"
#include "gtao_prepare_single_full_supplied.spv.inc"
#include "gtao_prepare_single_supplied.spv.inc"
#include "gtao_smooth.spv.inc"
#include "gtao_upsample.spv.inc"

namespace vorla::effects {
namespace {

// Row i must be the kernel that GtaoPipeline value i stands for, because create_pipelines stores
// the pipeline built from row i in pipelines_[i]. Quality 2, for example, selects 4 + 2 = 6, which
// is k_gtao_main_2. Moving or inserting a row means renumbering the enum.
const std::array<GtaoKernel, 19> kKernels{{
    {"Prepare", k_gtao_prepare_single},
    {"Prepare", k_gtao_prepare_multi},
    {"Prefilter", k_gtao_prefilter},
    {"Normals", k_gtao_normals},
    {"Main", k_gtao_main_0},
    {"Main", k_gtao_main_1},
    {"Main", k_gtao_main_2},
    {"Main", k_gtao_main_3},
    {"Denoise", k_gtao_denoise_last},
    {"Denoise", k_gtao_denoise_intermediate},
    {"Smooth", k_gtao_smooth},
    {"Prepare", k_gtao_prepare_single_supplied},
    {"Prepare", k_gtao_prepare_multi_supplied},
    {"Prepare", k_gtao_prepare_single_full},
    {"Prepare", k_gtao_prepare_multi_full},
    {"Prepare", k_gtao_prepare_single_full_supplied},
    {"Prepare", k_gtao_prepare_multi_full_supplied},
    {"Downsample", k_gtao_downsample},
    {"Upsample", k_gtao_upsample},
}};

}  // namespace

std::span<const GtaoKernel> gtao_kernels() { return kKernels; }
std::span<const uint32_t> gtao_composite_vertex_words() { return k_gtao_composite_vertex; }
std::span<const uint32_t> gtao_composite_fragment_words() { return k_gtao_composite_fragment; }

}  // namespace vorla::effects
