#pragma once
// The shared handles the IR client returns for the resources it creates. Each
// holds the resource's current version and the lease made for that version;
// a successful write of the client replaces both.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/ir/command_header.h"
#include "runtime/ir/reply.h"
#include "runtime/ir/sub_records.h"

namespace vorla::execution {

class ResourceLease;

struct Buffer {
  ir::ResourceRef resource;
  std::shared_ptr<ResourceLease> lease;
  std::uint64_t byte_size = 0;
  // byte_size bytes, zero-filled, with the initial bytes copied in at creation.
  std::vector<std::uint8_t> contents;
};

struct Image {
  ir::ResourceRef resource;
  std::shared_ptr<ResourceLease> lease;
  ir::ImageDescription description;
  std::uint64_t byte_extent = 0;  // 0 when the creation reply carried no information
};

struct InputLayout {
  ir::ResourceRef resource;
  std::shared_ptr<ResourceLease> lease;
  std::vector<ir::InputElement> elements;
};

struct Program {
  ir::ResourceRef resource;
  std::shared_ptr<ResourceLease> lease;
  std::uint8_t program_kind = 0;
  // Not named "interface": Windows' COM headers define that word as a macro.
  std::optional<ir::ProgramInterface> program_interface;
  std::uint64_t byte_extent = 0;
};

}  // namespace vorla::execution
