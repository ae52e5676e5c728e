/*
 * Checks the operation variant and the free functions that work on it: telling empty references
 * from complete ones, copying, moving and destroying held records, reaching a record's header, and
 * adding up captured bytes. The copy and move tests measure ownership by shared_ptr use counts, so
 * the local module pointers they keep are part of the expected numbers. Most byte counts go
 * through one helper that reports the increase, while the overflow test calls add_captured_bytes
 * directly because it must see the counter after a throw. Headers, references and the valueless
 * operation come from the fixtures, and the tests share no mutable state.
 */
#include "runtime/ir/operation.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <variant>

#include "runtime/ir/shader/module.h"
#include "tests/ir/ir_fixtures.h"

namespace vorla::ir {
namespace {

using namespace fixtures;

// Empty and complete are not opposites: a reference with some words zero and others set is
// neither, as the "one zero word" row shows. Both predicates are checked on each row so that a
// change to one cannot quietly turn that third state into one of the other two.
TEST(ResourceRefState, EmptyCompleteAndIncompleteMixes) {
  struct Case {
    const char* name;
    ResourceRef ref;
    bool empty;
    bool complete;
  };
  // A kind alone does not make a reference non-empty; emptiness looks at the other words.
  ResourceRef zero_words_with_kind;
  zero_words_with_kind.kind = ResourceKind::Image;
  ResourceRef no_generation = ref(ResourceKind::Image);
  no_generation.generation = 0;
  // The cast makes a kind value without a named enumerator. Completeness still accepts 4 but
  // refuses 6, so it follows neither the list of names nor mere non-zeroness.
  ResourceRef kind_four = ref(ResourceKind::Buffer);
  kind_four.kind = static_cast<ResourceKind>(4);
  ResourceRef kind_six = ref(ResourceKind::Buffer);
  kind_six.kind = static_cast<ResourceKind>(6);
  const Case cases[] = {
      {"all zero", ResourceRef{}, true, false},
      {"all zero but a kind", zero_words_with_kind, true, false},
      {"complete", ref(ResourceKind::Program), false, true},
      {"one zero word", no_generation, false, false},
      {"unnamed kind four", kind_four, false, true},
      {"kind six", kind_six, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_empty(c.ref), c.empty);
    EXPECT_EQ(is_complete(c.ref), c.complete);
  }
}

// Reordering the variant's alternatives, or inserting one before the end, shifts the later
// indices. These seven spot checks, which include both sides of the 5/6 and 20/21 steps, catch
// such a shift even though the code would still compile.
TEST(OperationModel, AlternativesKeepTheirIndices) {
  EXPECT_EQ(Operation{Draw{}}.index(), 0u);
  EXPECT_EQ(Operation{Close{}}.index(), 5u);
  EXPECT_EQ(Operation{Initialize{}}.index(), 6u);
  EXPECT_EQ(Operation{CreateProgram{}}.index(), 11u);
  EXPECT_EQ(Operation{Query{}}.index(), 20u);
  EXPECT_EQ(Operation{EffectScope{}}.index(), 21u);
  EXPECT_EQ(Operation{Effect{}}.index(), 23u);
}

TEST(OperationModel, NewEffectScopeCarriesItsDefaults) {
  const EffectScope scope;
  EXPECT_EQ(scope.scope_action, 0);
  EXPECT_EQ(scope.clear_depth, 1.0f);
  EXPECT_EQ(scope.ao_frame.depth_far, 1.0f);
  EXPECT_EQ(scope.ao_frame.radius, 50.0f);
  EXPECT_EQ(scope.ao_frame.denoise_passes, 3u);
  EXPECT_EQ(scope.ao_frame.quality, 2u);
  EXPECT_EQ(scope.ao_frame.resolution_divisor, 1u);
  EXPECT_EQ(scope.ao_frame.temporal_neighborhood_radius, 1u);
}

// The pointers are taken by value and moved in, so the returned program holds exactly one
// reference to each module. The use counts expected below rest on that. The copy tests also read
// back the sequence number 4 set here and the fixture's default identity, 11.
CreateProgram program_with_modules(std::shared_ptr<const shader::Module> vertex,
                                   std::shared_ptr<const shader::Module> fragment) {
  CreateProgram create;
  create.header = header(4);
  create.resource = ref(ResourceKind::Program);
  create.description.program_kind = 3;
  create.description.vertex_module = std::move(vertex);
  create.description.fragment_module = std::move(fragment);
  return create;
}

TEST(OperationCopy, CopiedProgramSharesItsModules) {
  auto vertex = std::make_shared<const shader::Module>();
  auto fragment = std::make_shared<const shader::Module>();
  const Operation source{program_with_modules(vertex, fragment)};
  // One count for the local pointer and one for the program inside the source.
  ASSERT_EQ(vertex.use_count(), 2);

  // Starting from another alternative makes the copy replace the held type, not just assign
  // between two programs.
  Operation copy{Close{}};
  copy_operation(copy, source);
  EXPECT_EQ(vertex.use_count(), 3);
  EXPECT_EQ(fragment.use_count(), 3);
  const auto& copied = std::get<CreateProgram>(copy);
  EXPECT_EQ(copied.description.vertex_module, vertex);
  EXPECT_EQ(copied.description.fragment_module, fragment);
  EXPECT_EQ(copied.header.command_sequence, 4u);

  // Destroying drops the module references but keeps the alternative and its plain fields: the
  // counts fall from 3 back to 2, and the identity can still be read from the same CreateProgram.
  destroy_ir_operation(copy);
  EXPECT_EQ(vertex.use_count(), 2);
  EXPECT_EQ(fragment.use_count(), 2);
  EXPECT_EQ(std::get<CreateProgram>(copy).resource.identity, 11u);
}

TEST(OperationCopy, MovedProgramLeavesTheSourceWithoutModules) {
  auto vertex = std::make_shared<const shader::Module>();
  Operation source{program_with_modules(vertex, nullptr)};
  Operation destination{Draw{}};
  move_operation(destination, source);
  // Still 2 after the move: the reference changed hands. A copy that left the source's pointer in
  // place would give 3.
  EXPECT_EQ(vertex.use_count(), 2);
  EXPECT_EQ(std::get<CreateProgram>(destination).description.vertex_module, vertex);
  // The source stays a CreateProgram with null modules, so code that inspects it after the move
  // still finds the same alternative.
  ASSERT_TRUE(std::holds_alternative<CreateProgram>(source));
  EXPECT_EQ(std::get<CreateProgram>(source).description.vertex_module, nullptr);
  EXPECT_EQ(std::get<CreateProgram>(source).description.fragment_module, nullptr);

  // Moving an operation onto itself keeps what it holds.
  move_operation(destination, destination);
  // A move that takes the modules and then clears its source would lose them here, because source
  // and destination are one object.
  EXPECT_EQ(std::get<CreateProgram>(destination).description.vertex_module, vertex);
}

// The copy is shallow: its data pointer is the address of the same local array. A copied operation
// therefore borrows the payload just as its source does, and is valid only as long as those bytes
// are.
TEST(OperationCopy, PlainRecordsCopyBitForBit) {
  UploadBuffer upload;
  upload.header = header(9);
  upload.resource = ref(ResourceKind::Buffer, 3, 4);
  upload.resource_next = ref(ResourceKind::Buffer, 3, 5);
  const std::uint8_t bytes[3] = {1, 2, 3};
  upload.data = bytes;
  upload.byte_count = 3;
  upload.offset = 17;
  const Operation source{upload};
  Operation copy;
  copy_operation(copy, source);
  const auto& copied = std::get<UploadBuffer>(copy);
  EXPECT_EQ(copied.data, bytes);
  EXPECT_EQ(copied.byte_count, 3u);
  EXPECT_EQ(copied.offset, 17u);
  EXPECT_EQ(copied.resource_next.version, 5u);
}

// Copying from a valueless operation must not leave the old Close in the destination, which would
// look like a real command. Functions that need a held record report the state with
// std::bad_variant_access instead.
TEST(OperationCopy, ValuelessOperationsStayValuelessAndHaveNoHeader) {
  const Operation valueless = valueless_operation();
  ASSERT_TRUE(valueless.valueless_by_exception());
  Operation copy{Close{}};
  copy_operation(copy, valueless);
  EXPECT_TRUE(copy.valueless_by_exception());
  EXPECT_THROW(operation_header(valueless), std::bad_variant_access);
  std::uint64_t counter = 0;
  EXPECT_THROW(add_captured_bytes(counter, valueless), std::bad_variant_access);
}

// The non-const overload returns a reference into the held record, so the 42 written through it
// shows up both in the EffectScope itself and through the const overload.
TEST(OperationHeader, EveryAlternativeExposesItsHeader) {
  Operation operation{EffectScope{}};
  operation_header(operation).command_sequence = 42;
  EXPECT_EQ(std::get<EffectScope>(operation).header.command_sequence, 42u);
  EXPECT_EQ(operation_header(std::as_const(operation)).command_sequence, 42u);
}

// Returns the increase, not the final counter, so one expected number serves for different
// starting values.
std::uint64_t captured(const Operation& operation, std::uint64_t start = 0) {
  std::uint64_t counter = start;
  add_captured_bytes(counter, operation);
  return counter - start;
}

// The charge is worked out from the counts in a record; the upload pointers here are null or left
// unset. The rows fix the rates: 3 rectangles at 16 bytes make 48, 5 input elements at 8 make 40,
// and 10 + 7 shader tokens at 4 make 68.
TEST(CapturedBytes, EachAlternativeChargesWhatItCarries) {
  Clear clear;
  clear.rect_count = 3;
  Transfer transfer;
  transfer.upload_bytes = 100;
  CreateBuffer buffer;
  buffer.initial_bytes = 64;
  CreateInputLayout layout;
  layout.element_count = 5;
  CreateProgram program;
  program.description.vertex_source.token_count = 10;
  program.description.fragment_source.token_count = 7;
  UploadBuffer upload;
  upload.byte_count = 12;
  // Besides its payload, a subresource is charged 44 and a further 32 bytes. The two here come to
  // 88 + 96 + 48 = 232.
  const ImageSubresourceUpload subresources[2] = {
      {0, 0, 0, 0, 4, 4, 16, 16, 0, nullptr, 64},
      {1, 0, 0, 0, 2, 2, 8, 8, 0, nullptr, 16},
  };
  UploadImage image;
  image.subresources = subresources;
  image.subresource_count = 2;
  // First and last stream slots are used, so a loop that stops short of slot 15 loses 24 bytes.
  // The full charge is 1000 + 24 + 60 + 272 + 192 + 128 = 1676, the last term being two accesses
  // at 64 bytes.
  Draw draw;
  draw.geometry.streams[0].captured_bytes = 1000;
  draw.geometry.streams[15].captured_bytes = 24;
  draw.geometry.captured_index_bytes = 60;
  draw.parameters[2].payload_bytes = 256;
  draw.pixel_parameters.payload_bytes = 16;
  draw.access_count = 2;

  struct Case {
    const char* name;
    Operation operation;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"clear rectangles", clear, 48},
      {"transfer payload", transfer, 100},
      {"initial buffer bytes", buffer, 64},
      {"input elements", layout, 40},
      {"shader tokens", program, 68},
      {"buffer upload", upload, 12},
      {"image upload", image, 2 * 44 + (64 + 32) + (16 + 32)},
      {"draw", draw, 1000 + 24 + 60 + (256 + 16) + 6 * 32 + 2 * 64},
      {"upload of nothing", UploadBuffer{}, 0},
      {"clear without rectangles", Clear{}, 0},
      {"creation without initial bytes", CreateBuffer{}, 0},
      {"present", Present{}, 0},
      {"effect scope", EffectScope{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(captured(c.operation), c.bytes);
    // Starting at 1000 shows that the function adds to the counter and does not overwrite it.
    EXPECT_EQ(captured(c.operation, 1000), c.bytes);
  }
}

TEST(CapturedBytes, OverflowThrowsAndLeavesTheCounterUnchanged) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Transfer transfer;
  transfer.upload_bytes = 10;
  // Exactly enough room: 10 more bytes land on the maximum, which is still a valid total.
  std::uint64_t counter = kMax - 10;
  add_captured_bytes(counter, Operation{transfer});
  EXPECT_EQ(counter, kMax);

  // One byte less room, so the same 10 bytes would wrap to zero.
  counter = kMax - 9;
  // The exception is caught by hand because its text is checked as well as its type.
  try {
    add_captured_bytes(counter, Operation{transfer});
    ADD_FAILURE() << "no overflow reported";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "IR capture accounting overflow");
  }
  EXPECT_EQ(counter, kMax - 9);

  // A draw overflows part-way through its sum: nothing of it may stick.
  Draw draw;
  draw.geometry.streams[0].captured_bytes = 100;
  draw.access_count = 0xFFFFFFFF;
  // The room left is one byte less than the accesses alone need, 0xFFFFFFFF * 64, while the 100
  // stream bytes would fit. The ull suffix keeps the product in 64 bits; in 32 bits it would wrap.
  counter = kMax - 0xFFFFFFFFull * 64 + 1;
  const std::uint64_t before = counter;
  EXPECT_THROW(add_captured_bytes(counter, Operation{draw}), std::length_error);
  EXPECT_EQ(counter, before);
}

// The index in the table is the type code. Codes 0 to 14 have a size; 15, 16 and the far value 255
// must give 0, not read past a table or throw.
TEST(ValueTypes, SizesOfTheFifteenTypes) {
  const std::uint32_t sizes[] = {4, 8, 12, 16, 4, 4, 4, 8, 4, 4, 8, 4, 8, 4, 8, 0, 0};
  for (std::uint32_t code = 0; code < std::size(sizes); ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ir_value_type_size(static_cast<ValueType>(code)), sizes[code]);
  }
  EXPECT_EQ(ir_value_type_size(static_cast<ValueType>(255)), 0u);
}

}  // namespace
}  // namespace vorla::ir
