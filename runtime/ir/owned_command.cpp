/*
 * Turns an operation that borrows its producer's memory into one that keeps that memory alive
 * itself. make_owned_command copies the operation first, then visits the copy, and the own_record
 * overload for its record type hands the out-of-line pointers to a StorageBuilder. Byte spans are
 * either copied or kept by sharing a retained block, while arrays and token streams are copied
 * into vectors of the storage. The pointers stay good only as long as the storage does, so
 * move_owned_command hands over both together.
 */
#include "runtime/ir/owned_command.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace vorla::ir {
namespace {

// A starting capacity, not a limit: growing byte_blocks moves only the shared pointers, not the
// bytes that the records point at.
constexpr std::size_t kReservedByteBlocks = 23;

class StorageBuilder {
 public:
  StorageBuilder(OwnedCommand::Storage& storage, std::span<const ByteBlock> retained)
      : storage_(storage), retained_(retained) {
    storage_.byte_blocks.reserve(kReservedByteBlocks);
  }

  // Re-points data at bytes the storage keeps alive.
  void own_bytes(const std::uint8_t*& data, std::uint64_t count) {
    if (data == nullptr || count == 0) return;
    if (const ByteBlock* block = containing_block(data, count)) {
      hold(*block);
      return;
    }
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(data, data + count);
    // The address is taken before the move, which passes on ownership of the vector without
    // relocating its bytes.
    data = copy->data();
    storage_.byte_blocks.push_back(std::move(copy));
  }

  // Each target vector can serve one array per command, since a second assign would replace the
  // elements the first pointer refers to.
  template <typename Element>
  void own_array(const Element*& data, std::uint32_t count, std::vector<Element>& into) {
    if (data == nullptr || count == 0) return;
    into.assign(data, data + count);
    data = into.data();
  }

  void own_tokens(const std::uint32_t*& tokens, std::uint32_t count) {
    if (tokens == nullptr || count == 0) return;
    auto& stream = storage_.token_streams.emplace_back(tokens, tokens + count);
    tokens = stream.data();
  }

  OwnedCommand::Storage& storage() { return storage_; }

 private:
  // Pointers into unrelated blocks are compared through std::less, whose
  // order is total where the built-in comparison is not.
  const ByteBlock* containing_block(const std::uint8_t* data, std::uint64_t count) const {
    const std::less<const std::uint8_t*> before;
    for (const ByteBlock& block : retained_) {
      if (!block || block->empty()) continue;
      const std::uint8_t* begin = block->data();
      const std::uint8_t* end = begin + block->size();
      if (before(data, begin) || !before(data, end)) continue;
      // Measures the room left instead of forming data + count, which might overflow. In a
      // 100-byte block, data at offset 60 leaves 40 bytes: a count of 40 is held, while 41 is
      // copied unless another block contains it.
      if (count <= static_cast<std::uint64_t>(end - data)) return &block;
    }
    return nullptr;
  }

  // Shared pointers compare by address, so several spans in one block hold it once.
  void hold(const ByteBlock& block) {
    auto& blocks = storage_.byte_blocks;
    if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.push_back(block);
  }

  OwnedCommand::Storage& storage_;
  std::span<const ByteBlock> retained_;
};

void own_record(StorageBuilder& builder, Draw& draw) {
  for (VertexStream& stream : draw.geometry.streams)
    builder.own_bytes(stream.captured_data, stream.captured_bytes);
  builder.own_bytes(draw.geometry.captured_index_data, draw.geometry.captured_index_bytes);
  for (ParameterBlock& block : draw.parameters) builder.own_bytes(block.payload, block.payload_bytes);
  builder.own_bytes(draw.pixel_parameters.payload, draw.pixel_parameters.payload_bytes);
  builder.own_array(draw.accesses, draw.access_count, builder.storage().accesses);
}
void own_record(StorageBuilder& builder, Clear& clear) {
  builder.own_array(clear.rects, clear.rect_count, builder.storage().rects);
}
void own_record(StorageBuilder& builder, Transfer& transfer) {
  builder.own_bytes(transfer.upload_data, transfer.upload_bytes);
}
void own_record(StorageBuilder& builder, CreateBuffer& create) {
  builder.own_bytes(create.initial_data, create.initial_bytes);
}
void own_record(StorageBuilder& builder, UploadBuffer& upload) {
  builder.own_bytes(upload.data, upload.byte_count);
}
void own_record(StorageBuilder& builder, CreateInputLayout& create) {
  builder.own_array(create.elements, create.element_count, builder.storage().input_elements);
}
void own_record(StorageBuilder& builder, CreateProgram& create) {
  builder.storage().token_streams.reserve(2);
  builder.own_tokens(create.description.vertex_source.tokens,
                     create.description.vertex_source.token_count);
  builder.own_tokens(create.description.fragment_source.tokens,
                     create.description.fragment_source.token_count);
}
void own_record(StorageBuilder& builder, UploadImage& upload) {
  auto& uploads = builder.storage().image_uploads;
  // The producer's descriptors are const, so they are copied first and the loop then re-points the
  // data of the copies, which upload.subresources already refers to.
  builder.own_array(upload.subresources, upload.subresource_count, uploads);
  for (ImageSubresourceUpload& subresource : uploads)
    builder.own_bytes(subresource.data, subresource.byte_count);
}
// Catches the record types without an overload above. A new record with out-of-line data needs its
// own overload, or it would land here and keep its producer's pointers.
template <typename Record>
void own_record(StorageBuilder&, Record&) {}

}  // namespace

ByteBlock make_owned_byte_storage(std::vector<std::uint8_t>&& bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

OwnedCommand make_owned_command(const Operation& operation, std::span<const ByteBlock> retained) {
  auto storage = std::make_shared<OwnedCommand::Storage>();
  OwnedCommand owned;
  copy_operation(owned.operation, operation);
  StorageBuilder builder(*storage, retained);
  std::visit([&builder](auto& record) { own_record(builder, record); }, owned.operation);
  owned.storage = std::move(storage);
  return owned;
}

void move_owned_command(OwnedCommand& destination, OwnedCommand& source) {
  // Without this, a self-move would end with the command reset to a default Draw.
  if (&destination == &source) return;
  destination.storage = std::move(source.storage);
  move_operation(destination.operation, source.operation);
  source.storage.reset();
  source.operation.emplace<Draw>();
}

}  // namespace vorla::ir
