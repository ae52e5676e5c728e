#pragma once
// The text of a render capture file: one JSON object per line, composed from
// plain records so that the exact bytes can be checked without a device.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorla {

inline constexpr uint32_t kCaptureKindCount = 10;
inline constexpr uint32_t kCaptureStackDepth = 8;
inline constexpr uint32_t kCaptureRenderStateCount = 12;
// The largest function or declaration a capture keeps, in bytes.
inline constexpr uint32_t kCaptureShaderBlobMaxBytes = 65536;

// The JSON name of a call kind; "unknown" outside the ten kinds.
const char* capture_kind_name(uint32_t kind);

// Positions in a record's render states, in the order the file writes them
// apart from each other.
enum CaptureRenderState : uint32_t {
  kCaptureZEnable = 0,
  kCaptureAlphaBlendEnable,
  kCaptureAlphaTestEnable,
  kCaptureZWriteEnable,
  kCaptureSourceBlend,
  kCaptureDestinationBlend,
  kCaptureBlendOperation,
  kCaptureColorWriteEnable,
  kCaptureFogEnable,
  kCaptureFogColor,
  kCaptureZFunction,
  kCaptureStencilEnable,
};

// An address as a module's file name and the offset into it; an address
// outside every module has an empty name and the address itself.
struct CaptureAddress {
  std::string_view module;
  uint64_t offset = 0;
};

// One recorded call as the file writes it.
struct CaptureLine {
  uint32_t kind = 0;
  uint32_t frame = 0;
  CaptureAddress caller;
  CaptureAddress stack[kCaptureStackDepth];
  uint32_t stack_count = 0;
  uint32_t arguments[4] = {};
  int32_t result = 0;
  uint32_t valid = 0;
  uint32_t viewport[4] = {};  // x, y, width, height
  float min_z = 0.0f;
  float max_z = 0.0f;
  float projection[16] = {};
  uint32_t vertex_shader = 0;
  uint32_t pixel_shader = 0;
  uint32_t render_states[kCaptureRenderStateCount] = {};
  uint32_t vertex_shader_capture = 0;
  uint32_t pixel_shader_capture = 0;
  // Object addresses, written whole on every architecture.
  uint64_t render_target = 0;
  uint64_t texture = 0;
  uint32_t target_width = 0, target_height = 0, target_format = 0;
  uint32_t texture_type = 0;
  uint32_t texture_width = 0, texture_height = 0, texture_format = 0;
};

struct CaptureHeader {
  bool shader_capture = false;
  uint32_t process = 0;
  uint32_t thread = 0;
  uint32_t device = 0;
  uint32_t capture = 0;
  uint32_t frames = 0;
  size_t events = 0;
  uint32_t dropped = 0;
  std::string_view reason;
};

// A function or declaration read from a shader: its result, byte count and
// words (none when the read failed).
struct CaptureBlob {
  int32_t result = 0;
  uint32_t bytes = 0;
  const uint32_t* words = nullptr;
  size_t word_count = 0;
};

// Each appends one whole line with its newline.
void append_capture_header(std::string& out, const CaptureHeader& header);
void append_shader_metadata(std::string& out, size_t count, uint32_t refusals);
// `declaration` is null for pixel shaders.
void append_shader_line(std::string& out, uint32_t id, bool pixel, uint32_t handle,
                        const CaptureBlob& function, const CaptureBlob* declaration);
void append_capture_event_line(std::string& out, const CaptureLine& line, bool shader_capture);

// A JSON string with its quotes; bytes outside printable ASCII are escaped
// one by one, so any byte sequence gives valid JSON.
void append_json_string(std::string& out, std::string_view bytes);
// "%.9g", or null for an infinity or NaN, which JSON cannot hold.
void append_capture_float(std::string& out, float value);

}  // namespace vorla
