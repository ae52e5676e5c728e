#pragma once
// The back end's answer to one executed IR operation, with its typed result.

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "runtime/ir/byte_block.h"
#include "runtime/ir/command_header.h"
#include "runtime/ir/effect_reply.h"
#include "runtime/ir/sub_records.h"

namespace vorla::ir {

inline constexpr std::uint8_t kReplySuccess = 0;
inline constexpr std::uint8_t kReplyBackendRefusal = 3;
inline constexpr std::uint8_t kReplyRefusedCommand = 4;
inline constexpr std::uint8_t kReplyClientFailure = 6;
inline constexpr std::uint8_t kLargestReplyStatus = 10;

// One entry of a program's interface, as the shader translation and the back
// end encode it.
struct ProgramDefinition {
  std::uint32_t words[5] = {};
};
static_assert(sizeof(ProgramDefinition) == 20);

inline constexpr std::uint32_t kUnusedInterfaceWord = 0xFFFFFFFFu;

// The interface of a created program: what the back end made of its stages.
struct ProgramInterface {
  std::vector<ProgramDefinition> definitions;
  // Each location's shader interface slot, all ones where unused.
  std::uint32_t input_locations[16] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                       ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  // -1 for an unset word; all three set, or the first and third alone, or none.
  std::int32_t receiver_normal_interface[3] = {-1, -1, -1};
  std::uint32_t sampler_metadata = 0;  // 20 low bits
  ResourceRef companion;               // another program, or empty
  std::uint8_t direct_input = 0;
  std::uint32_t input_byte_extent = 0;
};

struct ResourceInfo {
  ResourceRef resource;
  std::uint64_t byte_extent = 0;  // a buffer's logical size, an image's encoded size
  ImageDescription image;
  ProgramInterface program;
};

struct Capabilities {
  std::uint32_t format_bits = 0;  // one bit per ImageFormat
  std::uint32_t sample_bits = 0;  // one bit per admitted power-of-two sample count
  std::uint32_t max_image_extent = 0;
  std::uint32_t max_anisotropy = 0;
  std::uint32_t feature_bits = 0;
};

struct RuntimeSnapshot {
  AttachmentTargets targets;
  ImageDescription color_description;
  ImageDescription depth_description;
  std::uint8_t recording = 0;
  std::uint64_t recording_epoch = 0;  // nonzero while recording
  std::uint64_t reserved = 0;
};

struct MemoryValue {
  std::uint64_t bytes = 0;
};

struct ReadbackOutput {
  ImageFormat format = ImageFormat::A8R8G8B8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t row_pitch = 0;
  std::uint64_t row_count = 0;  // rows of blocks
  ByteBlock bytes;
};

// The result of a query, which no producer builds.
struct QueryResult {};

using ReplyResult = std::variant<std::monostate, ResourceInfo, Capabilities, RuntimeSnapshot,
                                 MemoryValue, ReadbackOutput, QueryResult, std::shared_ptr<const EffectReply>>;
static_assert(std::variant_size_v<ReplyResult> == 8);

struct ReplyOutputWords {
  std::uint64_t word = 0;
  std::uint32_t word2 = 0;
  std::uint32_t word3 = 0;
};

struct Reply {
  CommandHeader request;  // the exact header of the operation answered
  std::uint8_t status = kReplySuccess;
  std::uint8_t error_code = 0;
  std::int32_t error_index = -1;
  ReplyResult result;
  ReplyOutputWords output_words;
  std::array<std::shared_ptr<const void>, 3> outputs;
};

// Moves source into destination; the source keeps its plain fields but no
// longer owns definitions, readback bytes or outputs.
void move_reply(Reply& destination, Reply& source);

}  // namespace vorla::ir
