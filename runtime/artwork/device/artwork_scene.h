#pragma once
// The arithmetic of the artwork compositor: which scene a draw's projection
// belongs to, whether a back buffer already has the sharp canvas's aspect,
// and the blurred-sides geometry around that canvas. Free of platform
// headers.

#include <cstdint>
#include <vector>

namespace vorla::artwork {

// The scene a draw belongs to.
enum ArtworkProfile : int32_t {
  kProfileUnknown = 0,
  kProfileMenu = 1,
  kProfileComic = 2,
  kProfileLoading = 3,
};

// "unknown", "menu", "comic" or "loading".
const char* artwork_profile_name(int32_t profile);

// Menu and loading frames take their blurred sides from the artwork alone.
bool is_backdrop_profile(int32_t profile);

// The scene of a draw with this projection (row-major, m[row][column]),
// vertex shader handle and pixel shader handle.
ArtworkProfile classify_artwork_scene(const float (&projection)[4][4], uint32_t vertex_shader,
                                      uint32_t pixel_shader);

// Whether the canvas of `aspect` fills the back buffer (within 0.001 in
// both dimensions); false for any non-positive input.
bool backbuffer_has_aspect(uint32_t width, uint32_t height, float aspect);

// Position, RHW, diffuse and one texture coordinate pair: 28 bytes.
struct BackdropVertex {
  float x, y, z, rhw;
  uint32_t color;
  float u, v;
};
static_assert(sizeof(BackdropVertex) == 28);

inline constexpr uint32_t kBackdropColumns = 32;
inline constexpr uint32_t kBackdropRows = 24;
inline constexpr uint32_t kBackdropBandVertices = (kBackdropColumns + 1) * (kBackdropRows + 1);
inline constexpr uint32_t kBackdropBandIndices = kBackdropColumns * kBackdropRows * 6;

// A triangle list of 16-bit indices.
struct BackdropGeometry {
  std::vector<BackdropVertex> vertices;
  std::vector<uint16_t> indices;
};

// Rebuilds `geometry` (storage kept) for a back buffer of `width` x
// `height` around the centred canvas of `aspect`: two side bands, or a top
// and a bottom band, each shaded with a soft frame shadow, a vignette and
// an edge falloff. Nothing when a dimension is not positive. Throws
// std::bad_alloc when memory runs out.
void build_backdrop_geometry(BackdropGeometry& geometry, float width, float height, float aspect,
                             bool force_wide);

}  // namespace vorla::artwork
