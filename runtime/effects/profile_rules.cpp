/*
 * Arithmetic that helps decide whether a draw, a shader or a texture belongs to the game's world
 * rendering. Projections are rescaled from a viewport to the whole target, recovered from shader
 * constants, or compared under tolerances in pixels or relative error. Digests are chained by
 * seeding each hash with the one before. The functions share no state, and those declared in the
 * header write an output only on success.
 */
#include "runtime/effects/profile_rules.h"

#include <cmath>
#include <utility>

#include "runtime/shader/decoded_shader.h"

namespace vorla::games::mp2 {
namespace {

constexpr uint32_t kEndToken = 0x0000FFFFu;
constexpr uint32_t kCrosshairRows = 4;
constexpr uint32_t kCrosshairRowBytes = 64;

bool all_finite(const Matrix& m) {
  for (float v : m) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The token goes in least significant byte first, whatever the byte order of the host: 0x0000FFFF
// hashes as FF FF 00 00.
uint64_t hash_token(uint64_t digest, uint32_t token) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(token), static_cast<uint8_t>(token >> 8),
                            static_cast<uint8_t>(token >> 16), static_cast<uint8_t>(token >> 24)};
  return fnv1a64(bytes, digest);
}

using Matrix4d = std::array<std::array<double, 4>, 4>;

// Gauss-Jordan elimination with partial pivoting; false on a pivot that is
// not finite or too small to divide by safely.
bool invert(Matrix4d m, Matrix4d& inverse) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) inverse[r][c] = r == c ? 1.0 : 0.0;
  }
  for (int column = 0; column < 4; ++column) {
    int pivot_row = column;
    for (int r = column + 1; r < 4; ++r) {
      if (std::fabs(m[r][column]) > std::fabs(m[pivot_row][column])) pivot_row = r;
    }
    const double pivot = m[pivot_row][column];
    if (!std::isfinite(pivot) || std::fabs(pivot) < 1e-12) return false;
    std::swap(m[pivot_row], m[column]);
    std::swap(inverse[pivot_row], inverse[column]);
    for (int c = 0; c < 4; ++c) {
      m[column][c] /= pivot;
      inverse[column][c] /= pivot;
    }
    for (int r = 0; r < 4; ++r) {
      if (r == column) continue;
      const double factor = m[r][column];
      for (int c = 0; c < 4; ++c) {
        m[r][c] -= factor * m[column][c];
        inverse[r][c] -= factor * inverse[column][c];
      }
    }
  }
  return true;
}

}  // namespace

uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t digest) {
  for (uint8_t byte : bytes) {
    digest ^= byte;
    digest *= kFnvPrime;
  }
  return digest;
}

bool fits_power_of_two_extent(uint64_t target, uint64_t back_buffer) {
  if (target == 0 || (target & (target - 1)) != 0) return false;
  // Cross-multiplied to stay in exact integers: a target of 1024 accepts back buffers from 768 to
  // 1536, so 640 fails because 3072 exceeds 2560.
  return 3 * target <= 4 * back_buffer && 2 * back_buffer <= 3 * target;
}

bool project_viewport_to_target(const Matrix& p, const Viewport& viewport, uint32_t width, uint32_t height,
                                Matrix& out) {
  if (width == 0 || height == 0 || viewport.width == 0 || viewport.height == 0) return false;
  if (viewport.x > width || viewport.y > height) return false;
  // With the origin known to lie inside, the subtraction cannot wrap, whereas x + width could
  // overflow.
  if (viewport.width > width - viewport.x || viewport.height > height - viewport.y) return false;
  // Only a perspective projection has the w = z row the centre terms use.
  if (!(p[11] > 0.0f) || p[15] != 0.0f) return false;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float sx = static_cast<float>(viewport.width) / w;
  const float sy = static_cast<float>(viewport.height) / h;
  out = p;
  out[0] = sx * p[0];
  out[5] = sy * p[5];
  // Shifts the centre to where the viewport lies in the target: with p[11] = 1 and p[8] = 0, the
  // left half of the target gives -1 + 0.5 = -0.5, and a full viewport returns p[8].
  out[8] = (2.0f * static_cast<float>(viewport.x) / w - 1.0f) * p[11] + (p[11] + p[8]) * sx;
  // Viewport y grows downwards and clip y upwards, hence the opposite signs: the top half gives 1
  // - 0.5 = 0.5.
  out[9] = (1.0f - 2.0f * static_cast<float>(viewport.y) / h) * p[11] + (p[9] - p[11]) * sy;
  return true;
}

bool projections_match(const Matrix& a, const Matrix& r, uint32_t width, uint32_t height) {
  // A NaN difference would fail the > tests below and so count as a match; this check keeps it
  // out.
  if (!all_finite(a) || !all_finite(r)) return false;
  for (size_t i = 0; i < 16; ++i) {
    const double difference = std::fabs(static_cast<double>(a[i]) - static_cast<double>(r[i]));
    if (i == 8 || i == 9) {
      // The centre terms move the image: compare them in pixels.
      const uint32_t size = i == 8 ? width : height;
      if (size == 0 || !(r[11] > 0.0f)) return false;
      // Dividing by r[11] turns the term into clip units, and half the size into pixels: at width
      // 1024 the limit is about 0.00024.
      if (difference / r[11] * size * 0.5 > 0.125) return false;
    } else if (difference > (std::fabs(static_cast<double>(r[i])) + 1.0) * 3e-5) {
      return false;
    }
  }
  return true;
}

bool derive_shader_projection(std::span<const Float4, kShaderCameraRegisters> constants, Matrix& projection) {
  // Both matrices are in transposed form, so clip = transpose(projection) * world_view; the fourth
  // row, absent from the registers, is that of an affine matrix.
  const auto clip = [&](int row, int column) { return static_cast<double>(constants[row][column]); };
  Matrix4d world_view{};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) world_view[row][column] = constants[8 + row][column];
  }
  world_view[3] = {0.0, 0.0, 0.0, 1.0};
  const auto p = [&](int row, int column) { return static_cast<double>(projection[row * 4 + column]); };

  bool constants_finite = true;
  for (int row : {0, 1, 2, 3, 8, 9, 10}) {
    for (float v : constants[row]) constants_finite = constants_finite && std::isfinite(v);
  }
  if (constants_finite && p(2, 3) > 0.0 && p(3, 3) == 0.0) {
    bool explains = true;
    for (int r = 0; r < 4 && explains; ++r) {
      for (int c = 0; c < 4 && explains; ++c) {
        double value = 0.0;
        double magnitude = 0.0;
        for (int k = 0; k < 4; ++k) {
          const double term = p(k, r) * world_view[k][c];
          value += term;
          magnitude += std::fabs(term);
        }
        const double constant = clip(r, c);
        // The tolerance grows with the size of the summed terms, since large ones that cancel lose
        // precision: 1000 - 999 allows about 0.0019.
        explains = std::isfinite(value) && std::fabs(value - constant) <= magnitude * 0x1p-20 + 1e-7;
      }
    }
    if (explains) return true;
  }

  Matrix4d inverse{};
  if (!invert(world_view, inverse)) return false;
  Matrix derived{};
  for (int u = 0; u < 4; ++u) {
    for (int r = 0; r < 4; ++r) {
      double value = 0.0;
      for (int k = 0; k < 4; ++k) value += clip(r, k) * inverse[k][u];
      if (!std::isfinite(value)) return false;
      // Row r of clip times the inverse yields the transposed projection, so the value lands at
      // row u, column r.
      derived[u * 4 + r] = std::fabs(value) < 1e-6 ? 0.0f : static_cast<float>(value);
    }
  }
  // Terms that a perspective projection holds at zero, cleared of the noise
  // of the inversion.
  for (size_t i : {1, 2, 3, 4, 6, 7, 12, 13, 15}) {
    // An exact zero matters for p[15], which both project_viewport_to_target and the test above
    // compare with 0.
    if (std::fabs(derived[i]) <= 3e-5f) derived[i] = 0.0f;
  }
  projection = derived;
  return true;
}

bool camera_component_agrees(float camera, float view) {
  return std::isfinite(view) && std::fabs(view - camera) <= (std::fabs(camera) + 1.0f) * 0.0001f;
}

bool vertex_program_digest(const shader::DecodedShaderProgram& program, ShaderDigest& out) {
  if (program.stage != shader::kStageVertex || program.major_version != 1 || program.tokens.empty()) return false;
  uint64_t digest = hash_token(kFnvOffsetBasis, program.tokens[0]);
  uint32_t count = 1;
  for (const shader::DecodedInstruction& instruction : program.instructions) {
    const size_t first = instruction.token_offset;
    const size_t words = instruction.word_count;
    if (first > program.tokens.size() || words > program.tokens.size() - first) return false;
    for (size_t i = first; i < first + words; ++i) digest = hash_token(digest, program.tokens[i]);
    count += static_cast<uint32_t>(words);
  }
  // The end token comes from the constant, not from the stream; instructions of 3 and 4 words
  // count 9 tokens with version and end.
  out.digest = hash_token(digest, kEndToken);
  out.tokens = count + 1;
  return true;
}

uint64_t crosshair_digest(const uint8_t* level, uint32_t pitch) {
  uint64_t digest = kFnvOffsetBasis;
  for (uint32_t row = 0; row < kCrosshairRows; ++row) {
    // Padding between byte 64 and the pitch stays out, so the same texels give the same digest at
    // another pitch.
    digest = fnv1a64(std::span<const uint8_t>(level + static_cast<size_t>(row) * pitch, kCrosshairRowBytes), digest);
  }
  return digest;
}

}  // namespace vorla::games::mp2
