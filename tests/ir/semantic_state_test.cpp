/*
 * Checks that the init functions for the semantic state, the draw state and the IR state record
 * write the fields compared here. Each record is first filled with a repeated non-zero byte, so a
 * compared field that the init skips keeps garbage and fails. The first test measures the semantic
 * state against a default-constructed RasterState; the second uses an initialised semantic state
 * as its reference for the one embedded in the draw state.
 */
#include "runtime/ir/semantic_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "runtime/ir/draw.h"

namespace vorla::ir {
namespace {

// The IR numbers enumerations from zero and the semantic state as Direct3D
// does, so a new draw's raster state, moved up by one, must land exactly on
// the semantic defaults; otherwise a draw that changes nothing would render
// differently from a freshly reset device.
TEST(SemanticState, DefaultsAreTheDefaultRasterStateInDirect3DNumbering) {
  SemanticRenderState state;
  std::memset(static_cast<void*>(&state), 0xAB, sizeof(state));  // garbage the init must overwrite
  init_semantic_state_defaults(state);
  const RasterState raster;
  // Both sides are widened to unsigned so that fields of different types fit one table, and the
  // name tells which field failed.
  struct Pair {
    const char* name;
    unsigned semantic;
    unsigned raster_plus_one;
  };
  // With the literals checked further down, a raster cull_mode of 0 must meet a semantic 1, and a
  // raster depth_func of 3 a semantic 4.
  const Pair enumerations[] = {
      {"cull_mode", state.cull_mode, raster.cull_mode + 1u},
      {"src_blend", state.src_blend, raster.src_blend + 1u},
      {"dest_blend", state.dest_blend, raster.dest_blend + 1u},
      {"blend_op", state.blend_op, raster.blend_op + 1u},
      {"src_blend_alpha", state.src_blend_alpha, raster.src_blend_alpha + 1u},
      {"dest_blend_alpha", state.dest_blend_alpha, raster.dest_blend_alpha + 1u},
      {"blend_op_alpha", state.blend_op_alpha, raster.blend_op_alpha + 1u},
      {"depth_func", state.depth_func, raster.depth_func + 1u},
      {"stencil_fail", state.stencil_fail, raster.stencil_fail + 1u},
      {"stencil_depth_fail", state.stencil_depth_fail, raster.stencil_depth_fail + 1u},
      {"stencil_pass", state.stencil_pass, raster.stencil_pass + 1u},
      {"stencil_func", state.stencil_func, raster.stencil_func + 1u},
      {"back_stencil_fail", state.back_stencil_fail, raster.back_stencil_fail + 1u},
      {"back_stencil_depth_fail", state.back_stencil_depth_fail, raster.back_stencil_depth_fail + 1u},
      {"back_stencil_pass", state.back_stencil_pass, raster.back_stencil_pass + 1u},
      {"back_stencil_func", state.back_stencil_func, raster.back_stencil_func + 1u},
  };
  for (const Pair& pair : enumerations) EXPECT_EQ(pair.semantic, pair.raster_plus_one) << pair.name;
  // These fields have the same numbering on both sides, so the third member holds the raster value
  // unshifted here, despite its name.
  const Pair plain[] = {
      {"blend_enable", state.blend_enable, raster.blend_enable},
      {"color_write_mask", state.color_write_mask, raster.color_write_mask},
      {"blend_flag", state.blend_flag, raster.blend_flag},
      {"separate_alpha_blend", state.separate_alpha_blend, raster.separate_alpha_blend},
      {"depth_mode", state.depth_mode, raster.depth_mode},
      {"depth_write", state.depth_write, raster.depth_write},
      {"stencil_enable", state.stencil_enable, raster.stencil_enable},
      {"two_sided_stencil", state.two_sided_stencil, raster.two_sided_stencil},
  };
  for (const Pair& pair : plain) EXPECT_EQ(pair.semantic, pair.raster_plus_one) << pair.name;
  EXPECT_EQ(state.blend_factor, raster.blend_factor);
  // Direct3D values: no culling, one/zero/add, less-or-equal, keep, always.
  EXPECT_EQ(state.cull_mode, 1);
  // The tables would still pass if both defaults drifted together, so a few fields are also pinned
  // to literal numbers.
  EXPECT_EQ(state.src_blend, 2);
  EXPECT_EQ(state.depth_func, 4);
  EXPECT_EQ(state.stencil_func, 8);
}

TEST(SemanticState, DrawStateAndEffectRecordStartFromTheirDefaults) {
  DrawState draw;
  std::memset(static_cast<void*>(&draw), 0xCD, sizeof(draw));
  init_draw_state_defaults(draw);
  SemanticRenderState semantic;
  init_semantic_state_defaults(semantic);
  // Two fields stand in for the embedded state, since the first test already covers it field by
  // field.
  EXPECT_EQ(draw.semantic.depth_func, semantic.depth_func);
  EXPECT_EQ(draw.semantic.back_stencil_func, semantic.back_stencil_func);
  // The defaults differ from word to word, so they are compared by position and the index is
  // printed on failure.
  const std::uint32_t words[5] = {1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(draw.device_words[i], words[i]) << i;
  EXPECT_EQ(draw.device_scale, 1.0f);
  EXPECT_EQ(draw.device_flag, 0);
  for (const std::uint8_t byte : draw.device_bytes) EXPECT_EQ(byte, 0);
  EXPECT_EQ(draw.device_factors[0], 1.0f);
  EXPECT_EQ(draw.device_factors[1], 1.0f);
  EXPECT_EQ(draw.final_flag, 1);

  IrStateRecord record;
  // The fill byte makes neither 0 nor 1 in a field of any width, so both kinds of default below
  // prove a write.
  std::memset(static_cast<void*>(&record), 0xEF, sizeof(record));
  init_ir_state_record_defaults(record);
  for (const std::uint32_t word : record.leading_words) EXPECT_EQ(word, 1u);
  for (const std::uint32_t word : record.zero_words) EXPECT_EQ(word, 0u);
  EXPECT_EQ(record.word, 1u);
  EXPECT_EQ(record.half_word, 0);
  EXPECT_EQ(record.trailing_word, 0u);
  EXPECT_EQ(record.byte, 0);
  EXPECT_EQ(record.final_word, 1u);
}

}  // namespace
}  // namespace vorla::ir
