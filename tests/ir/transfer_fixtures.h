#pragma once
// Builders of transfers that every rule accepts, one per transfer kind, for
// the IR tests and the seeds of the IR record fuzz target.

#include <cstdint>

#include "runtime/ir/operation.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir::fixtures {

// Bytes an upload points at; only their count is judged.
inline constexpr std::uint8_t kUploadBytes[64] = {};

inline ImageRegion region(std::uint32_t width, std::uint32_t height, std::uint32_t row_bytes = 0,
                          std::uint32_t row_pitch = 0) {
  ImageRegion built;
  built.width = width;
  built.height = height;
  built.row_bytes = row_bytes;
  built.row_pitch = row_pitch;
  return built;
}

// A transfer of `kind` between resources of the kinds it names, without
// ranges, regions or payload.
inline Transfer transfer_of(std::uint8_t kind) {
  Transfer transfer;
  transfer.transfer_kind = kind;
  const bool buffer_source = kind <= 1;
  const bool buffer_destination = kind <= 1 || kind == 4;
  if (kind == 1 || kind == 3 || kind == 4)
    transfer.source = ref(buffer_source ? ResourceKind::Buffer : ResourceKind::Image, 80);
  transfer.destination = ref(buffer_destination ? ResourceKind::Buffer : ResourceKind::Image, 81);
  return transfer;
}

// The transfer carrying `bytes` bytes of payload.
inline Transfer with_upload(Transfer transfer, std::uint32_t bytes) {
  transfer.upload_bytes = bytes;
  transfer.upload_data = kUploadBytes;
  return transfer;
}

inline Transfer buffer_upload() {
  Transfer t = transfer_of(0);
  t.destination_range = {8, 16};
  return with_upload(t, 16);
}
inline Transfer buffer_copy() {
  Transfer t = transfer_of(1);
  t.source_range = {0, 16};
  t.destination_range = {32, 16};
  return t;
}
// Four rows of 16 bytes, 16 apart: 64 bytes.
inline Transfer image_upload() {
  Transfer t = transfer_of(2);
  t.destination_region = region(4, 4, 16, 16);
  return with_upload(t, 64);
}
inline Transfer blit() {
  Transfer t = transfer_of(3);
  t.source_region = region(8, 8);
  t.destination_region = region(4, 4);
  t.filter = 1;
  return t;
}
inline Transfer image_to_buffer() {
  Transfer t = transfer_of(4);
  t.source_region = region(4, 4);
  t.destination_range = {0, 64};
  return t;
}
inline Transfer fill() {
  Transfer t = transfer_of(5);
  t.destination_region = region(4, 4);
  t.fill_color = 0xFF00FF00u;
  return t;
}

}  // namespace vorla::ir::fixtures
