#pragma once
// The IR operation: a tagged union of the 24 operation records that carry the
// rendering work of the Direct3D 8 device to the back end. Alternatives 0 to 5
// are frame operations, 6 to 23 service operations.
//
// Records are plain data copied bit for bit, except CreateProgram, which
// shares its two shader modules, and Effect, which shares its command. Variable-length inputs are not inside a
// record: it holds a pointer and a count, and the bytes stay with the producer
// until the operation has run, or with an owned command's storage.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>

#include "runtime/ir/command_header.h"
#include "runtime/ir/draw.h"
#include "runtime/ir/effect_scope.h"
#include "runtime/ir/sub_records.h"

namespace vorla::ir {

inline constexpr std::uint8_t kClearAspectSelected = 1;

struct Clear {
  CommandHeader header;
  std::uint8_t clear_color = 0;
  std::uint8_t clear_depth = 0;
  std::uint8_t clear_stencil = 0;
  std::uint32_t color = 0;  // A8R8G8B8
  std::uint32_t stencil = 0;
  float depth = 1.0f;
  const ClearRect* rects = nullptr;
  std::uint32_t rect_count = 0;
  AttachmentTargets targets;
};

inline constexpr std::uint8_t kTransferBufferUpload = 0;
inline constexpr std::uint8_t kTransferBufferCopy = 1;
inline constexpr std::uint8_t kTransferImageUpload = 2;
inline constexpr std::uint8_t kTransferImageBlit = 3;
inline constexpr std::uint8_t kTransferImageToBuffer = 4;
inline constexpr std::uint8_t kTransferImageFill = 5;

struct Transfer {
  CommandHeader header;
  std::uint8_t transfer_kind = 0;
  ResourceRef source;
  ResourceRef destination;
  ByteRange source_range;
  ByteRange destination_range;
  ImageRegion source_region;
  ImageRegion destination_region;
  std::uint8_t filter = 0;  // 0 point, 1 linear
  std::uint32_t upload_bytes = 0;
  const std::uint8_t* upload_data = nullptr;
  ResourceRef destination_next;
  std::uint32_t fill_color = 0;
};

struct Present {
  CommandHeader header;
  ResourceRef image;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t present_flag = 0;
};

struct Reset {
  CommandHeader header;
  std::uint64_t next_device_epoch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t depth_format = 0;  // 0 to 3
  std::uint32_t sample_count = 1;
  std::uint8_t presentation_interval = 0;
  PresentationPolicy presentation;
  std::uint8_t has_presentation = 0;
  std::uint8_t backbuffer_format = 0;  // 0 A8R8G8B8, 1 X8R8G8B8
};

struct Close {
  CommandHeader header;
};

struct Initialize {
  CommandHeader header;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PresentationPolicy presentation;
  ExecutionPolicy execution_policy;
  std::uint8_t backbuffer_format = 0;
};

struct Configure {
  CommandHeader header;
  ExecutionPolicy execution_policy;
};

struct CreateBuffer {
  CommandHeader header;
  ResourceRef resource;
  std::uint64_t byte_size = 0;
  const std::uint8_t* initial_data = nullptr;
  std::uint32_t initial_bytes = 0;
};

struct CreateImage {
  CommandHeader header;
  ResourceRef resource;
  ImageDescription description;
};

struct CreateInputLayout {
  CommandHeader header;
  ResourceRef resource;
  const InputElement* elements = nullptr;
  std::uint32_t element_count = 0;
};

struct CreateProgram {
  CommandHeader header;
  ResourceRef resource;
  ProgramDescription description;
};

struct ReleaseResource {
  CommandHeader header;
  ResourceRef resource;
};

inline constexpr std::uint8_t kWritePolicyDiscard = 1;

struct UploadBuffer {
  CommandHeader header;
  ResourceRef resource;
  std::uint64_t offset = 0;
  const std::uint8_t* data = nullptr;
  std::uint32_t byte_count = 0;
  std::uint8_t write_policy = 0;  // 0 to 2
  ResourceRef resource_next;
};
static_assert(sizeof(UploadBuffer) == 136);

struct UploadImage {
  CommandHeader header;
  ResourceRef resource;
  const ImageSubresourceUpload* subresources = nullptr;
  std::uint32_t subresource_count = 0;
  ResourceRef resource_next;
};

struct BindTargets {
  CommandHeader header;
  AttachmentTargets targets;
};

struct BindSamples {
  CommandHeader header;
  SampleBinding samples[kSamplerSlotCount];
  std::uint32_t slot_mask = 0;  // only the slots in the mask are read
};

struct Recording {
  CommandHeader header;
  std::uint8_t action = 0;  // 0 begin, 1 and 2 submit, 3 retire resources
};

inline constexpr std::uint8_t kInspectCapabilities = 0;
inline constexpr std::uint8_t kInspectRuntime = 1;
inline constexpr std::uint8_t kInspectMemory = 2;
inline constexpr std::uint8_t kInspectResource = 3;

struct Inspect {
  CommandHeader header;
  std::uint8_t inspection = 0;
  ResourceRef resource;  // only for a resource inspection
};

inline constexpr std::uint8_t kReadbackNamedImage = 0;

struct Readback {
  CommandHeader header;
  std::uint8_t source = kReadbackNamedImage;  // 1 and 2 read an implicit image
  ResourceRef image;
  ImageRegion region;
  std::uint64_t response_byte_budget = 0;
};

// Alternatives that keep their index but that no producer builds.
struct Query {
  CommandHeader header;
};
struct WriteBuffer {
  CommandHeader header;
};

struct EffectCommand;

// Optional effect work (effect_command.h); the command is shared and never
// changed once made.
struct Effect {
  CommandHeader header;
  std::shared_ptr<const EffectCommand> command;
};

using Operation =
    std::variant<Draw, Clear, Transfer, Present, Reset, Close, Initialize, Configure, CreateBuffer,
                 CreateImage, CreateInputLayout, CreateProgram, ReleaseResource, UploadBuffer,
                 UploadImage, BindTargets, BindSamples, Recording, Inspect, Readback, Query,
                 EffectScope, WriteBuffer, Effect>;
static_assert(std::variant_size_v<Operation> == 24);

// Alternative indices, where code chooses work by index.
inline constexpr std::size_t kFirstServiceAlternative = 6;
inline constexpr std::size_t kLastFrameAlternative = 5;

namespace detail {
template <typename Record, typename Variant>
struct AlternativeIndex;
template <typename Record, typename... Records>
struct AlternativeIndex<Record, std::variant<Records...>> {
  static constexpr std::size_t value = [] {
    constexpr bool matches[] = {std::is_same_v<Record, Records>...};
    std::size_t index = 0;
    while (index < sizeof...(Records) && !matches[index]) ++index;
    return index;
  }();
};
}  // namespace detail

template <typename Record>
inline constexpr std::size_t kAlternativeIndex = detail::AlternativeIndex<Record, Operation>::value;
static_assert(kAlternativeIndex<Draw> == 0 && kAlternativeIndex<Close> == 5 &&
              kAlternativeIndex<Initialize> == 6 && kAlternativeIndex<Readback> == 19 &&
              kAlternativeIndex<EffectScope> == 21 && kAlternativeIndex<Effect> == 23);

// The command stream sizes its packets by these records on the shipped i686
// build.
static_assert(sizeof(void*) != 4 || sizeof(Draw) == 3736);
static_assert(sizeof(void*) != 4 || sizeof(Operation) == 3744);

constexpr bool is_frame_alternative(std::size_t index) { return index <= kLastFrameAlternative; }

// Replaces destination with a copy of source, alternative by alternative. A
// copied CreateProgram shares the source's modules; a valueless source gives a
// valueless destination.
void copy_operation(Operation& destination, const Operation& source);

// As copy_operation, but the source's module references are left empty.
void move_operation(Operation& destination, Operation& source);

// Releases the shared references the held alternative owns (CreateProgram's
// modules, Effect's command); the record's plain data stays as it was.
void destroy_ir_operation(Operation& operation);

// Throws std::bad_variant_access for a valueless operation.
const CommandHeader& operation_header(const Operation& operation);
CommandHeader& operation_header(Operation& operation);

// Adds the bytes the operation carries outside its record to counter. On
// overflow throws std::length_error and leaves counter at its last good value.
void add_captured_bytes(std::uint64_t& counter, const Operation& operation);

}  // namespace vorla::ir
