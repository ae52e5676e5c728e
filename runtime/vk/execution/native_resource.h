#pragma once
// The back end's record of one native object it made for an IR resource, and
// the lease that keeps a resident buffer from being recycled while a draw
// reads it. Records are values: copying shares the native objects, moving
// takes them over and leaves the source empty.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/ir/command_header.h"
#include "runtime/ir/reply.h"
#include "runtime/ir/sub_records.h"
#include "runtime/vk/image_resource.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {

class ResourceLease;

// Domain (the IR session), identity, incarnation (generation), revision
// (version) and kind: exactly the IR's reference to one resource version.
using NativeResourceIdentity = ir::ResourceRef;

inline constexpr std::uint8_t kPublishedImageKind = 1;
inline constexpr std::uint8_t kProgramCompanionKind = 2;

// One version of a resident buffer. Holders of a storage lease count
// themselves in `in_use`; they release it on whatever thread drops the lease.
struct NativeBufferVersion {
  std::uint64_t version = 0;
  std::uint32_t reserved[2] = {};
  std::shared_ptr<vk::PrimitiveRenderer::Buffer> buffer;
  std::atomic<std::uint32_t> in_use{0};
  // Serial of the renderer frame that last took a lease of it; the
  // executor's thread only. 0 = none.
  std::uint64_t retained_frame = 0;
};

// A counted use of a NativeBufferVersion; empty when default-made.
class NativeStorageLease {
 public:
  NativeStorageLease() = default;
  explicit NativeStorageLease(std::shared_ptr<NativeBufferVersion> version);
  ~NativeStorageLease();
  NativeStorageLease(NativeStorageLease&& other) noexcept;
  NativeStorageLease& operator=(NativeStorageLease&& other) noexcept;
  NativeStorageLease(const NativeStorageLease&) = delete;
  NativeStorageLease& operator=(const NativeStorageLease&) = delete;

  explicit operator bool() const { return version_ != nullptr; }
  NativeBufferVersion* get() const { return version_.get(); }
  NativeBufferVersion* operator->() const { return version_.get(); }

 private:
  void release() noexcept;
  std::shared_ptr<NativeBufferVersion> version_;
};

// Semantic usage bits of a native image.
inline constexpr std::uint8_t kSemanticUsageSampled = 0x01;
inline constexpr std::uint8_t kSemanticUsageColorAttachment = 0x02;
inline constexpr std::uint8_t kSemanticUsageDepthAttachment = 0x04;
inline constexpr std::uint8_t kSemanticUsageTransferSource = 0x08;
inline constexpr std::uint8_t kSemanticUsageTransferDestination = 0x10;
inline constexpr std::uint8_t kDefaultSemanticUsage =
    kSemanticUsageSampled | kSemanticUsageTransferSource | kSemanticUsageTransferDestination;

// The image description a record starts with: one level, one sample, the
// usage of a plain sampled image.
constexpr ir::ImageDescription default_semantic_image() {
  ir::ImageDescription description;
  description.usage = kDefaultSemanticUsage;
  return description;
}

inline ir::ResourceInfo default_resource_description() {
  ir::ResourceInfo description;
  description.image = default_semantic_image();
  return description;
}

struct NativeResourceRecord {
  // The identity, accounted bytes, semantic image and program interface, as
  // the created-resource reply carries them.
  ir::ResourceInfo description = default_resource_description();
  // The fallback program published as this linked program's companion.
  NativeResourceIdentity companion;
  // What keeps the resource wanted on the IR side.
  std::weak_ptr<ResourceLease> source;
  // Watches `image_owner` instead of `source`.
  bool retained = false;
  // This revision is the latest of its incarnation.
  bool current = true;
  std::shared_ptr<NativeBufferVersion> storage;
  std::shared_ptr<vk::ImageResource> image;
  std::weak_ptr<vk::ImageResource> image_owner;
  std::shared_ptr<vk::PrimitiveRenderer::VertexProgram> vertex_program;
  std::shared_ptr<vk::PrimitiveRenderer::PixelProgram> pixel_program;
  std::shared_ptr<vk::PrimitiveRenderer::ShaderProgram23> linked_program;
  std::shared_ptr<vk::PrimitiveRenderer::ShaderInput23> input;
  std::vector<ir::InputElement> attributes;

  const NativeResourceIdentity& identity() const { return description.resource; }
};

}  // namespace vorla::execution
