/*
 * Checks how an operation that borrows its producer's memory becomes an OwnedCommand that can
 * outlive it. make_owned_command rewrites the record's pointers to lead into the command's
 * storage: byte spans that lie inside a block passed as retained keep their address and the
 * storage holds that block, while other spans and the record lists are copied. Most tests then
 * free or overwrite the producer's memory before reading the owned record, so a pointer left
 * behind would show. The last test covers move_owned_command, which must carry record and storage
 * together because one points into the other.
 */
#include "runtime/ir/owned_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/ir/shader/module.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// Fills the block with values counting up from `first`, so that different positions hold different
// bytes; the cast wraps them at 256.
ByteBlock block_of(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return make_owned_byte_storage(std::move(bytes));
}

// Looks for the block's handle, not for equal bytes: a private copy with the same contents does
// not count as holding it.
bool holds(const OwnedCommand& owned, const ByteBlock& block) {
  const auto& blocks = owned.storage->byte_blocks;
  return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

// The record only borrows `data`, so the caller must keep those bytes alive until
// make_owned_command has returned.
UploadBuffer upload_of(const std::uint8_t* data, std::uint32_t count) {
  UploadBuffer upload;
  upload.header = header(2);
  upload.resource = ref(ResourceKind::Buffer, 11, 1);
  upload.resource_next = ref(ResourceKind::Buffer, 11, 2);
  upload.data = data;
  upload.byte_count = count;
  return upload;
}

// Being inside a retained block saves the copy: the address stays the same, and the storage takes
// a share in the block to keep that address valid.
TEST(OwnedCommand, BytesInsideARetainedBlockKeepTheirAddress) {
  const ByteBlock block = block_of(64, 0);
  const ByteBlock unrelated = block_of(8, 100);
  // The unrelated block comes first, so the search has to go past a block that does not contain
  // the span.
  const ByteBlock retained[] = {unrelated, block};
  // Offset 16 plus 48 bytes reaches 64, the whole rest of the block.
  const std::uint8_t* data = block->data() + 16;
  const OwnedCommand owned = make_owned_command(Operation{upload_of(data, 48)}, retained);

  const auto& upload = std::get<UploadBuffer>(owned.operation);
  EXPECT_EQ(upload.data, data);
  EXPECT_EQ(upload.byte_count, 48u);
  EXPECT_TRUE(holds(owned, block));
  EXPECT_FALSE(holds(owned, unrelated));
  // Only the block that is pointed into is kept. Holding all retained blocks would prolong the
  // life of memory this command does not use.
  EXPECT_EQ(owned.storage->byte_blocks.size(), 1u);

  // A span ending exactly at the block's end is still inside it.
  const std::uint8_t* tail = block->data() + 56;
  const OwnedCommand tail_owned = make_owned_command(Operation{upload_of(tail, 8)}, retained);
  EXPECT_EQ(std::get<UploadBuffer>(tail_owned.operation).data, tail);
  EXPECT_TRUE(holds(tail_owned, block));
}

// What counts is the retained list, not whether the bytes happen to belong to some block. In the
// first row the data lies in a live block, but the list is empty, so the 8 bytes are copied all
// the same.
TEST(OwnedCommand, BytesOutsideEveryRetainedBlockAreCopiedPrivately) {
  const ByteBlock block = block_of(64, 0);
  const ByteBlock retained[] = {block};
  struct Case {
    const char* name;
    std::span<const ByteBlock> retained;
    const std::uint8_t* data;
    std::uint32_t count;
  };
  std::vector<std::uint8_t> producer(32, 7);
  const Case cases[] = {
      {"no retained blocks", {}, block->data(), 8},
      {"span elsewhere", retained, producer.data(), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnedCommand owned = make_owned_command(Operation{upload_of(c.data, c.count)}, c.retained);
    const auto& upload = std::get<UploadBuffer>(owned.operation);
    EXPECT_NE(upload.data, c.data);
    ASSERT_EQ(owned.storage->byte_blocks.size(), 1u);
    EXPECT_FALSE(holds(owned, block));
    const auto& copy = *owned.storage->byte_blocks.front();
    // The record must point at the start of the private block, and that block holds just the span:
    // 8 bytes in the first row, not the 64 of the block they came from.
    EXPECT_EQ(upload.data, copy.data());
    EXPECT_EQ(copy, std::vector<std::uint8_t>(c.data, c.data + c.count));
  }
}

// The producer's rectangles are freed at the end of the inner scope, before anything is read back.
// The command is declared outside it for that reason.
TEST(OwnedCommand, CopiesOutliveTheProducer) {
  OwnedCommand owned;
  {
    auto rects = std::make_unique<ClearRect[]>(2);
    rects[0] = {1, 2, 3, 4};
    rects[1] = {5, 6, 7, 8};
    Clear clear;
    clear.clear_color = 1;
    clear.rects = rects.get();
    clear.rect_count = 2;
    owned = make_owned_command(Operation{clear}, {});
  }
  const auto& clear = std::get<Clear>(owned.operation);
  ASSERT_EQ(clear.rect_count, 2u);
  // The record points into the storage's own list, so the storage has to live as long as the
  // operation is used.
  EXPECT_EQ(clear.rects, owned.storage->rects.data());
  EXPECT_EQ(clear.rects[1].right, 7);
  EXPECT_EQ(clear.rects[0].left, 1);
}

// Two levels need ownership here: the list of subresources and the bytes each entry points to. The
// three entries take different paths: one inside a retained block, one in loose memory that must
// be copied, and one with no data.
TEST(OwnedCommand, ImageUploadOwnsItsListAndEachSubresourceBytes) {
  const ByteBlock block = block_of(32, 0);
  const ByteBlock retained[] = {block};
  std::vector<std::uint8_t> loose(16, 9);
  std::vector<ImageSubresourceUpload> list(3);
  list[0].data = block->data();
  list[0].byte_count = 32;
  list[1].data = loose.data();
  list[1].byte_count = 16;
  list[2].data = nullptr;  // nothing to carry
  UploadImage upload;
  upload.subresources = list.data();
  upload.subresource_count = 3;

  const OwnedCommand owned = make_owned_command(Operation{upload}, retained);
  // Overwriting both the list and the loose bytes makes a borrowed pointer visible: it would read
  // zeros instead of the nines expected below.
  list.assign(3, ImageSubresourceUpload{});
  loose.assign(16, 0);

  const auto& owned_upload = std::get<UploadImage>(owned.operation);
  EXPECT_EQ(owned_upload.subresources, owned.storage->image_uploads.data());
  ASSERT_EQ(owned.storage->image_uploads.size(), 3u);
  EXPECT_EQ(owned_upload.subresources[0].data, block->data());
  EXPECT_EQ(owned_upload.subresources[0].byte_count, 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(owned_upload.subresources[1].data,
                                      owned_upload.subresources[1].data + 16),
            std::vector<std::uint8_t>(16, 9));
  EXPECT_EQ(owned_upload.subresources[2].data, nullptr);
  // The retained block and the private copy of 16 bytes. The null entry adds no block and stays
  // null.
  EXPECT_EQ(owned.storage->byte_blocks.size(), 2u);
}

// Vertex stream, index data and pixel payload each become a byte block, which gives the three
// counted at the end. The accesses go to a list of their own and do not add to that number.
TEST(OwnedCommand, DrawStreamsIndicesPayloadsAndAccesses) {
  std::vector<std::uint8_t> vertices(48, 1);
  std::vector<std::uint8_t> indices(6, 2);
  std::vector<std::uint8_t> pixel(16, 3);
  std::vector<ResourceAccess> accesses(2);
  accesses[1].resource = ref(ResourceKind::Image, 5);
  accesses[1].access_type = 2;
  Draw draw;
  draw.geometry.streams[2].captured_data = vertices.data();
  draw.geometry.streams[2].captured_bytes = 48;
  draw.geometry.captured_index_data = indices.data();
  draw.geometry.captured_index_bytes = 6;
  draw.pixel_parameters.schema = 3;
  draw.pixel_parameters.payload = pixel.data();
  draw.pixel_parameters.payload_bytes = 16;
  draw.accesses = accesses.data();
  draw.access_count = 2;

  const OwnedCommand owned = make_owned_command(Operation{draw}, {});
  vertices.clear();
  indices.clear();
  pixel.clear();
  accesses.clear();

  const auto& copy = std::get<Draw>(owned.operation);
  EXPECT_EQ(copy.geometry.streams[2].captured_data[47], 1);
  // Unused streams and parameters keep their null pointers and are not given an empty block, so
  // null still tells a consumer that nothing was captured.
  EXPECT_EQ(copy.geometry.streams[0].captured_data, nullptr);
  EXPECT_EQ(copy.geometry.captured_index_data[5], 2);
  EXPECT_EQ(copy.pixel_parameters.payload[15], 3);
  EXPECT_EQ(copy.parameters[0].payload, nullptr);
  EXPECT_EQ(copy.accesses, owned.storage->accesses.data());
  EXPECT_EQ(copy.accesses[1].resource.identity, 5u);
  EXPECT_EQ(owned.storage->byte_blocks.size(), 3u);
}

// Tokens are copied into one stream per stage, but a module is shared: the owned program holds the
// very same pointer, since the shared_ptr already keeps it alive.
TEST(OwnedCommand, ProgramTokensAndInputElementsAreCopied) {
  std::vector<std::uint32_t> vertex_tokens = {0xFFFE0101, 0x0000FFFF};
  std::vector<std::uint32_t> fragment_tokens = {0xFFFF0101, 1, 0x0000FFFF};
  CreateProgram program;
  program.description.vertex_source.tokens = vertex_tokens.data();
  program.description.vertex_source.token_count = 2;
  program.description.fragment_source.tokens = fragment_tokens.data();
  program.description.fragment_source.token_count = 3;
  auto module = std::make_shared<const shader::Module>();
  program.description.fragment_module = module;

  const OwnedCommand owned_program = make_owned_command(Operation{program}, {});
  // Zeroing in place keeps the producer's vectors allocated, so a record that still pointed at
  // them would read zeros and fail the comparisons.
  vertex_tokens.assign(2, 0);
  fragment_tokens.assign(3, 0);
  const auto& description = std::get<CreateProgram>(owned_program.operation).description;
  ASSERT_EQ(owned_program.storage->token_streams.size(), 2u);
  EXPECT_EQ(description.vertex_source.tokens[0], 0xFFFE0101u);
  EXPECT_EQ(description.fragment_source.tokens[2], 0x0000FFFFu);
  EXPECT_EQ(description.fragment_module, module);

  std::vector<InputElement> elements = {{0, 3, ValueType::Float3, 12}};
  CreateInputLayout layout;
  layout.elements = elements.data();
  layout.element_count = 1;
  const OwnedCommand owned_layout = make_owned_command(Operation{layout}, {});
  elements.clear();
  const auto& owned_elements = std::get<CreateInputLayout>(owned_layout.operation);
  EXPECT_EQ(owned_elements.elements, owned_layout.storage->input_elements.data());
  EXPECT_EQ(owned_elements.elements[0].location, 3);
  EXPECT_EQ(owned_elements.elements[0].offset, 12u);
}

// After a move the source is a default Draw without storage. Left as the UploadBuffer it was, it
// would keep a pointer into bytes it no longer holds.
TEST(OwnedCommand, MoveLeavesADefaultDrawAndNoStorage) {
  std::vector<std::uint8_t> bytes(4, 5);
  OwnedCommand source = make_owned_command(Operation{upload_of(bytes.data(), 4)}, {});
  // A second handle to the storage, kept so that its identity can be compared once the source has
  // given its own up.
  const auto storage = source.storage;
  OwnedCommand destination;
  move_owned_command(destination, source);
  EXPECT_EQ(destination.storage, storage);
  // The move hands over the storage itself and does not rebuild it, so pointers into its blocks
  // stay good without being rewritten.
  EXPECT_EQ(std::get<UploadBuffer>(destination.operation).data, storage->byte_blocks[0]->data());
  EXPECT_EQ(source.storage, nullptr);
  ASSERT_TRUE(std::holds_alternative<Draw>(source.operation));
  EXPECT_EQ(std::get<Draw>(source.operation).access_count, 0u);

  // Moving onto itself must not run the step that resets the source, which would wipe the command.
  move_owned_command(destination, destination);
  EXPECT_EQ(destination.storage, storage);
  EXPECT_TRUE(std::holds_alternative<UploadBuffer>(destination.operation));
}

}  // namespace
}  // namespace vorla::ir
