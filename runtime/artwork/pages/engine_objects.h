#pragma once
// Where the engine's scene objects keep what the page and HUD hooks read
// and move (byte offsets of the i686 objects): a node's group, the group's
// camera, the camera's view, and the place of a sprite or a text with the
// float that must be 0 before the place may change.

#include <cstdint>

namespace vorla::artwork::engine_objects {

inline constexpr uint32_t kNodeOwner = 244;  // the node's group
inline constexpr uint32_t kGroupCamera = 68;
inline constexpr uint32_t kCameraFieldOfView = 284;  // horizontal, radians
inline constexpr uint32_t kCameraViewport = 464;     // left, right, top, bottom
inline constexpr uint32_t kCameraNear = 480;
inline constexpr uint32_t kCameraFar = 484;

struct GeometryFields {
  uint32_t x, y, width, height, further;
};
inline constexpr GeometryFields kSpriteFields{416, 420, 348, 352, 356};
inline constexpr GeometryFields kTextFields{400, 404, 408, 412, 344};

}  // namespace vorla::artwork::engine_objects
