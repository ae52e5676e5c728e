#pragma once
// The arithmetic of the game's render profile, free of platform types: the
// world-target extent test, a draw's projection over the whole target, the
// comparison of two projections, the projection hidden in the constants of
// the game's two world vertex shaders, the view-matrix tolerance of the
// camera, and the 64-bit FNV-1a digests that recognise the game's vertex
// shaders and crosshair textures. Matrices are 16 floats, row-major, as
// Direct3D 8 stores them. Nothing here allocates or throws: it runs per draw.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorla::shader {
struct DecodedShaderProgram;
}  // namespace vorla::shader

namespace vorla::games::mp2 {

using Matrix = std::array<float, 16>;
using Float4 = std::array<float, 4>;

// A Direct3D 8 viewport: X, Y, Width, Height, MinZ, MaxZ.
struct Viewport {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float min_z = 0.0f;
  float max_z = 1.0f;
};
static_assert(sizeof(Viewport) == 24, "the layout of D3DVIEWPORT8");

inline constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// 64-bit FNV-1a over `bytes`, one byte at a time, continuing from `digest`.
uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t digest = kFnvOffsetBasis);

// Whether a target dimension `target` (a power of two) stands for a
// back-buffer dimension `back_buffer`: between three quarters and one and a
// half of the target.
bool fits_power_of_two_extent(uint64_t target, uint64_t back_buffer);

// The projection `p` of a draw through `viewport` as if it covered the whole
// target of `width` x `height`; false for an empty or overhanging viewport or
// a projection that is not perspective.
bool project_viewport_to_target(const Matrix& p, const Viewport& viewport, uint32_t width, uint32_t height,
                                Matrix& out);

// Whether `a` is the reference projection `r`: the centre terms (8 and 9)
// within an eighth of a pixel of the target, the others within a relative
// 3e-5. Every component of both must be finite.
bool projections_match(const Matrix& a, const Matrix& r, uint32_t width, uint32_t height);

// The registers of a recognised world shader that hold its camera: c0-c3
// the transposed clip transform, c8-c10 the transposed world-view matrix.
inline constexpr uint32_t kShaderCameraRegisters = 11;

// Leaves `projection` as it is when it already explains the constants, else
// derives it from them through the inverse of the world-view matrix; false
// when that matrix is singular or a result is not finite.
bool derive_shader_projection(std::span<const Float4, kShaderCameraRegisters> constants, Matrix& projection);

// Whether a view-matrix component agrees with the camera's first one.
bool camera_component_agrees(float camera, float view);

struct ShaderDigest {
  uint64_t digest = 0;
  uint32_t tokens = 0;  // the number of tokens hashed
};

// The digest of a vertex program of major version 1: its version token, the
// tokens of every decoded instruction (comments are not instructions) and
// the end token. False for another kind of program, an empty stream or an
// instruction that runs past the stream's end.
bool vertex_program_digest(const shader::DecodedShaderProgram& program, ShaderDigest& out);

// The digest of a 16x16 DXT5 crosshair level: 64 bytes of each of the four
// block rows, row r starting at r * pitch. `level` holds at least
// 3 * pitch + 64 bytes.
uint64_t crosshair_digest(const uint8_t* level, uint32_t pitch);

}  // namespace vorla::games::mp2
