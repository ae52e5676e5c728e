// Vertex declarations to input layouts, and the CPU conversion of vertices.

#include "runtime/shader/vertex_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/shader/token_decoder.h"
#include "tests/ir/stream/log_capture.h"
#include "tests/shader/token_builder.h"

namespace vorla::shader {
namespace {

using testing::DeclarationTokens;
using testing::kD3dColor;
using testing::kFloat1;
using testing::kFloat3;
using testing::kShort2;
using testing::kUbyte4;

// A failed decode is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller therefore still gets the declaration and carries on.
DecodedDeclaration decoded(const DeclarationTokens& tokens) {
  DecodedDeclaration declaration = decode_vertex_declaration(tokens.data(), tokens.size(), false);
  EXPECT_TRUE(declaration.status.ok) << declaration.status.reason;
  return declaration;
}

// A declaration as it arrives through the IR: no source tokens.
DecodedDeclaration ir_declaration(std::vector<DeclarationElement> elements, uint16_t streams,
                                  std::array<uint32_t, 16> extents) {
  DecodedDeclaration declaration;
  declaration.elements = std::move(elements);
  declaration.stream_mask = streams;
  // The mask and extents are taken as given and not worked out from the elements, so a case can
  // make them disagree.
  declaration.stream_extents = extents;
  // The cast keeps 16 bits: register 3 adds 0x8, while register 16 would be 0x10000 and adds
  // nothing.
  for (const DeclarationElement& e : declaration.elements) declaration.input_mask |= uint16_t(1u << e.input_register);
  return declaration;
}

// One output vertex as the converter writes it: sixteen registers of four floats, 16 * 4 * 4 = 256
// bytes.
struct ConvertedVertex {
  float r[16][4];
};
// The converter also takes plain bytes as output, so it steps by its own constant. Were the sizes
// to differ, out[1] and later would be read from the wrong place.
static_assert(sizeof(ConvertedVertex) == kConvertedVertexBytes);

// FLOAT3 fills bytes 0 to 11, so the colour lands at 12 and its 4 bytes bring the extent to 16.
// Registers 0 and 1 give the input mask 0x3.
TEST(VertexInputDeclaration, Float3AndColourOnOneStream) {
  const VertexInputLayout layout =
      convert_vertex_declaration(decoded(DeclarationTokens().stream(0).element(0, kFloat3).element(1, kD3dColor).end()),
                                 true);
  ASSERT_TRUE(layout.ok()) << layout.status.error;
  EXPECT_EQ(layout.element_count, 2u);
  EXPECT_EQ(layout.elements[1].offset, 12u);
  EXPECT_EQ(layout.elements[1].type, kD3dColor);
  EXPECT_EQ(layout.stream_extents[0], 16u);
  EXPECT_EQ(layout.stream_used_extents[0], 16u);
  EXPECT_EQ(layout.input_mask, 0x3);
  EXPECT_EQ(layout.declared_stream_mask, 0x1);
  EXPECT_EQ(layout.read_stream_mask, 0x1);
  // A successful layout blames no stream, so the field holds the "none" value and not 0, which is
  // a real stream.
  EXPECT_EQ(layout.status.stream, kVertexInputNone);
}

// One refusal: a declaration, the code expected for it and the exact message. A null error means
// that only the code is compared.
struct DeclarationCase {
  const char* name;
  DecodedDeclaration declaration;
  uint32_t code;
  const char* error;
};

std::vector<DeclarationCase> declaration_cases() {
  // Only stream 0 gets an extent; the other fifteen entries are zero.
  std::array<uint32_t, 16> extent16{16};
  std::vector<DeclarationCase> cases;
  // 10 is not a multiple of 4, and it also falls inside the FLOAT3 that ends at 12.
  cases.push_back({"offset 10", ir_declaration({{0, 0, kFloat3, 0}, {0, 1, kD3dColor, 10}}, 1, extent16), 1,
                   "Element offset is unaligned, overlapping, or overflowing"});
  // 8 is aligned, so this case rests on the overlap with bytes 8 to 11 of the position.
  cases.push_back({"overlapping", ir_declaration({{0, 0, kFloat3, 0}, {0, 1, kD3dColor, 8}}, 1, extent16), 1,
                   "Element offset is unaligned, overlapping, or overflowing"});
  // The end, 0xFFFFFFF8 + 12, wraps to 4 in 32 bits. A wrapped sum would seem to fit the extent of
  // 16, so the overflow has to be caught first.
  cases.push_back({"offset overflows", ir_declaration({{0, 0, kFloat3, 0xFFFFFFF8u}}, 1, extent16), 1,
                   "Element offset is unaligned, overlapping, or overflowing"});
  cases.push_back({"register 16", ir_declaration({{0, 16, kFloat3, 0}}, 1, extent16), 2,
                   "Invalid stream/register/type or unsupported tessellation element"});
  cases.push_back({"type 8", ir_declaration({{0, 0, 8, 0}}, 1, extent16), 2,
                   "Invalid stream/register/type or unsupported tessellation element"});
  cases.push_back({"stream 16", ir_declaration({{16, 0, kFloat1, 0}}, 1, extent16), 2,
                   "Invalid stream/register/type or unsupported tessellation element"});
  cases.push_back({"duplicate register", ir_declaration({{0, 3, kFloat1, 0}, {0, 3, kFloat1, 4}}, 1, extent16), 2,
                   "Duplicate input register is unsupported"});
  // The element is aligned and alone, but 8 + 12 = 20 passes the extent of 16.
  cases.push_back({"beyond extent", ir_declaration({{0, 0, kFloat3, 8}}, 1, extent16), 3,
                   "Element lies outside declared stream extent/mask"});
  // Stream 1 has an extent, but mask 1 selects stream 0 alone. The expected message is the
  // element's and not the extent's, so elements are judged before the leftover extents.
  cases.push_back({"undeclared stream", ir_declaration({{1, 0, kFloat1, 0}}, 1, {16, 16}), 3,
                   "Element lies outside declared stream extent/mask"});
  // The 12 bytes of the element fit in 18; the refusal comes from 18 not being a multiple of 4.
  cases.push_back({"extent 18", ir_declaration({{0, 0, kFloat3, 0}}, 1, {18}), 3,
                   "Stream extent is unaligned or has no selected stream"});
  // Stream 2 has an extent of 4 while the mask selects only stream 0. No element uses stream 2, so
  // the extent alone causes the refusal.
  cases.push_back({"extent of unselected stream", ir_declaration({{0, 0, kFloat3, 0}}, 1, {16, 0, 4}), 3,
                   "Stream extent is unaligned or has no selected stream"});
  DecodedDeclaration wrong_mask = ir_declaration({{0, 0, kFloat3, 0}}, 1, extent16);
  // The mask now claims register 1 as well, which no element feeds.
  wrong_mask.input_mask = 0x3;
  cases.push_back({"input mask", wrong_mask, 3, "Input mask does not match declaration elements"});
  DecodedDeclaration c96 = ir_declaration({{0, 0, kFloat3, 0}}, 1, extent16);
  c96.constants.push_back({96, {}});
  cases.push_back({"c96", c96, 4, "Declaration constant index exceeds c95"});
  DecodedDeclaration too_many = ir_declaration({}, 1, extent16);
  // The seventeen elements are identical and so repeat a register too. The expected message shows
  // that the count is checked first.
  too_many.elements.resize(17);
  cases.push_back({"17 elements", too_many, 1, "Declaration exceeds bounded element/constant/token counts"});
  DecodedDeclaration edited = decoded(DeclarationTokens().stream(0).element(0, kFloat3).end());
  // The source tokens still say FLOAT3. The edited element would be valid by itself, so the
  // refusal comes from comparing it with the tokens.
  edited.elements[0].type = kFloat1;
  cases.push_back({"edited after decoding", edited, 3, "Declaration IR does not match its source tokens"});
  DecodedDeclaration bad_tokens = decoded(DeclarationTokens().stream(0).element(0, kFloat3).end());
  // Removes the END token while the decoded elements stay intact, so the kept tokens must be
  // looked at again for this to fail.
  bad_tokens.tokens.pop_back();
  cases.push_back({"tokens without END", bad_tokens, 1, nullptr});
  return cases;
}

TEST(VertexInputDeclaration, RefusalTable) {
  for (const DeclarationCase& c : declaration_cases()) {
    SCOPED_TRACE(c.name);
    const VertexInputLayout layout = convert_vertex_declaration(c.declaration, false);
    EXPECT_FALSE(layout.ok());
    EXPECT_EQ(layout.status.code, c.code);
    if (c.error != nullptr) {
      EXPECT_EQ(layout.status.error, c.error);
    }
    // A refused layout exposes no elements, even where the first element of the declaration was
    // good.
    EXPECT_EQ(layout.element_count, 0u);
  }
}

TEST(VertexInputDeclaration, EachStreamIsOneContiguousRun) {
  const VertexInputLayout split = convert_vertex_declaration(
      decoded(DeclarationTokens().stream(0).element(0, kFloat3).stream(1).element(1, kFloat1).end()), false);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split.read_stream_mask, 0x3);
  // Streams 0, 1, 0: stream 0's elements are split in two runs.
  const DecodedDeclaration repeated =
      ir_declaration({{0, 0, kFloat3, 0}, {1, 1, kFloat1, 0}, {0, 2, kFloat1, 12}}, 3, {16, 4});
  const VertexInputLayout refused = convert_vertex_declaration(repeated, false);
  // The status names the element that reopened stream 0, the one feeding register 2, and not the
  // stream 1 element that came between.
  EXPECT_EQ(refused.status.code, 2u);
  EXPECT_EQ(refused.status.error, "Repeated noncontiguous stream block is unsupported");
  EXPECT_EQ(refused.status.stream, 0u);
  EXPECT_EQ(refused.status.input_register, 2u);

  // The same offsets and extents with stream 0's two elements side by side are accepted, so the
  // order alone caused the refusal above.
  const VertexInputLayout two_runs = convert_vertex_declaration(
      ir_declaration({{0, 0, kFloat3, 0}, {0, 1, kFloat1, 12}, {1, 2, kFloat1, 0}}, 3, {16, 4}), false);
  EXPECT_TRUE(two_runs.ok()) << two_runs.status.error;
  EXPECT_EQ(two_runs.read_stream_mask, 0x3);
}

TEST(VertexInputDeclaration, LaterConstantWriteReplacesEarlierAndTheyAreSorted) {
  DecodedDeclaration declaration = ir_declaration({{0, 0, kFloat3, 0}}, 1, {12});
  const float later = 2.5f;
  uint32_t later_bits;
  // Constants are held as raw 32-bit words, so the float's bits are copied over. 0x3F800000 below
  // is 1.0f.
  std::memcpy(&later_bits, &later, 4);
  // Written in the order 9, 5, 5. The layout must hold 5 and then 9, with c5 keeping the last
  // value, 2.5, so three writes leave two constants.
  declaration.constants.push_back({9, {0x3F800000, 0, 0, 0}});
  declaration.constants.push_back({5, {0x3F800000, 0, 0, 0}});
  declaration.constants.push_back({5, {later_bits, 0, 0, 0}});
  const VertexInputLayout layout = convert_vertex_declaration(declaration, false);
  ASSERT_TRUE(layout.ok()) << layout.status.error;
  ASSERT_EQ(layout.constant_count, 2u);
  EXPECT_EQ(layout.constants[0].register_index, 5);
  EXPECT_EQ(layout.constants[0].value[0], 2.5f);
  EXPECT_EQ(layout.constants[1].register_index, 9);
  // The decoder reads constants out of the tokens the same way.
  const VertexInputLayout from_tokens = convert_vertex_declaration(
      decoded(DeclarationTokens().stream(0).element(0, kFloat3).constants(95, 1).end()), false);
  ASSERT_TRUE(from_tokens.ok()) << from_tokens.status.error;
  // 95 is the highest index accepted; the refusal table covers 96.
  EXPECT_EQ(from_tokens.constants[0].register_index, 95);
  EXPECT_EQ(from_tokens.constants[0].value[0], 1.0f);
}

TEST(VertexInputDeclaration, FailureIsLoggedOnce) {
  // The capture has to exist before the conversion runs, or the line would be missed.
  vorla::ir::stream_testing::LogCapture capture;
  convert_vertex_declaration(ir_declaration({{0, 0, kFloat3, 0}}, 1, {18}), true);
  // The fault is in a stream's extent and belongs to no register, so the input field prints
  // 4294967295, which is 0xFFFFFFFF.
  EXPECT_EQ(capture.count("Vertex declaration input failed: code=3 stream=0 input=4294967295 vertex=0 "
                          "error=Stream extent is unaligned or has no selected stream"),
            1u);
}

// Stream 0: FLOAT3 position, D3DCOLOR at 12; 16 bytes a vertex.
class VertexInputConversion : public ::testing::Test {
 protected:
  // Builds eight vertices whose x equals their own number, so a test can tell from r[0][0] which
  // source vertex was read. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    layout_ = convert_vertex_declaration(
        decoded(DeclarationTokens().stream(0).element(0, kFloat3).element(5, kD3dColor).end()), false);
    ASSERT_TRUE(layout_.ok());
    bytes_.resize(16 * 8);
    for (uint32_t v = 0; v < 8; ++v) {
      const float position[3] = {float(v), float(v) + 0.5f, -1.0f};
      std::memcpy(&bytes_[16 * v], position, 12);
      const uint8_t colour[4] = {0x10, 0x20, 0x30, 0x40};
      std::memcpy(&bytes_[16 * v + 12], colour, 4);
    }
    // The span points into bytes_, so bytes_ must not be resized after this. Its fields are
    // address, size, stride and base.
    streams_[0] = {bytes_.data(), uint32_t(bytes_.size()), 16, 0};
  }

  VertexInputLayout layout_;
  std::vector<uint8_t> bytes_;
  VertexStreamSpans streams_{};
};

// The draw starts at vertex 2, so out[0] holds source vertex 2 and out[2] holds source vertex 4.
TEST_F(VertexInputConversion, SequentialConvertsRegistersAndColourSwizzle) {
  std::vector<ConvertedVertex> out(3);
  const VertexInputFailure result = convert_vertex_input_sequential(layout_, streams_, 2, out.data(), 3, true);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(out[0].r[0][0], 2.0f);
  EXPECT_EQ(out[0].r[0][1], 2.5f);
  EXPECT_EQ(out[0].r[0][2], -1.0f);
  EXPECT_EQ(out[0].r[0][3], 1.0f);  // FLOAT3 leaves w at its default
  EXPECT_EQ(out[2].r[0][0], 4.0f);
  // D3DCOLOR bytes 0x10 0x20 0x30 0x40 in memory: B, G, R, A.
  EXPECT_EQ(out[1].r[5][0], 0x30 * 0.003921569f);
  // The comparison is exact, so the converter must produce the same float as this product; a
  // result that is merely close fails.
  EXPECT_EQ(out[1].r[5][1], 0x20 * 0.003921569f);
  EXPECT_EQ(out[1].r[5][2], 0x10 * 0.003921569f);
  EXPECT_EQ(out[1].r[5][3], 0x40 * 0.003921569f);
  // A register no element feeds.
  EXPECT_EQ(out[1].r[7][0], 0.0f);
  // A register without an element reads (0, 0, 0, 1).
  EXPECT_EQ(out[1].r[7][3], 1.0f);
}

// With base 1, the indices 4, 0 and 2 fetch vertices 5, 1 and 3. Outputs follow the order of the
// index list.
TEST_F(VertexInputConversion, IndexedReadsBasePlusIndex) {
  const uint32_t indices[3] = {4, 0, 2};
  std::vector<ConvertedVertex> out(3);
  const VertexInputFailure result =
      convert_vertex_input_indexed(layout_, streams_, indices, 3, 1, out.data(), 3, false);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(out[0].r[0][0], 5.0f);
  EXPECT_EQ(out[1].r[0][0], 1.0f);
  EXPECT_EQ(out[2].r[0][0], 3.0f);
}

TEST_F(VertexInputConversion, StreamSpanAdmitsExactlyTheVerticesItHolds) {
  // Size 100, stride 16, 16 bytes used: vertices 0 to 5 fit ((100 - 16) / 16 = 5).
  streams_[0].size = 100;
  // The buffer really holds 128 bytes, so the limit under test is the size stated in the span.
  // Vertex 5 ends at 96 and fits; vertex 6 would end at 112.
  std::vector<ConvertedVertex> out(7);
  EXPECT_TRUE(convert_vertex_input_sequential(layout_, streams_, 0, out.data(), 6, false).ok());
  const VertexInputFailure refused = convert_vertex_input_sequential(layout_, streams_, 0, out.data(), 7, false);
  EXPECT_EQ(refused.code, 6u);
  EXPECT_EQ(refused.error, "Vertex attributes exceed supplied stream span");
  EXPECT_EQ(refused.stream, 0u);
  // The failure names the first vertex that does not fit, not the count asked for.
  EXPECT_EQ(refused.vertex, 6u);
  // A stride of 0 reads the same bytes for every vertex.
  streams_[0].stride = 0;
  // With no stride, vertex 1000 still reads from the base, so a high first vertex is no reason to
  // refuse.
  EXPECT_TRUE(convert_vertex_input_sequential(layout_, streams_, 1000, out.data(), 7, false).ok());
  EXPECT_EQ(out[6].r[0][0], 0.0f);
}

// Each case breaks one rule and must be refused before a byte is written. The output is filled
// with 0xAB beforehand so that a partial write would show.
TEST_F(VertexInputConversion, FailuresLeaveTheOutputUntouched) {
  ConvertedVertex sentinel;
  std::memset(&sentinel, 0xAB, sizeof(sentinel));
  std::vector<ConvertedVertex> out(4, sentinel);
  // With base 0xFFFFFFF0, index 0x0F reaches 0xFFFFFFFF and still fits 32 bits, while 0x20
  // overflows. The first lies far beyond the stream, yet code 7 is expected, so overflow is judged
  // before the span.
  const uint32_t high[2] = {0x0F, 0x20};
  struct Case {
    const char* name;
    VertexInputFailure result;
    uint32_t code;
    uint64_t vertex;
  };
  VertexStreamSpans null_stream = streams_;
  null_stream[0].address = nullptr;
  VertexStreamSpans far_base = streams_;
  // The base is 132 in a span of 128 bytes, so it starts past the end.
  far_base[0].base = far_base[0].size + 4;
  VertexStreamSpans tight = streams_;
  // The base is 120, which lies inside the span but leaves 8 bytes where a vertex uses 16.
  tight[0].base = tight[0].size - 8;
  // Serves as both index list and output. Its zeros all name vertex 0, which is valid, so the
  // overlap is what gets refused.
  uint32_t overlapping_indices[64] = {};
  VertexStreamSpans into_output = streams_;
  // The stream now reads from the very memory the conversion would write.
  into_output[0].address = out.data();
  into_output[0].size = 64;
  // The conversions run while this array is built, so all results exist before the loop. For
  // "output too many", 0x1000000 vertices of 256 bytes make 2^32 bytes; the stream holds just 8
  // vertices, so output size is judged before the span.
  const Case cases[] = {
      {"base plus index", convert_vertex_input_indexed(layout_, streams_, high, 2, 0xFFFFFFF0u, out.data(), 2, false),
       7, 0x20},
      {"null stream", convert_vertex_input_sequential(layout_, null_stream, 0, out.data(), 1, false), 5, 0},
      {"base beyond span", convert_vertex_input_sequential(layout_, far_base, 0, out.data(), 1, false), 6, 0},
      {"used extent beyond span", convert_vertex_input_sequential(layout_, tight, 0, out.data(), 1, false), 6, 0},
      {"index count", convert_vertex_input_indexed(layout_, streams_, high, 1, 0, out.data(), 2, false), 8, 0},
      {"null indices", convert_vertex_input_indexed(layout_, streams_, nullptr, 2, 0, out.data(), 2, false), 7, 0},
      {"sequential range", convert_vertex_input_sequential(layout_, streams_, 0xFFFFFFFFu, out.data(), 2, false), 7,
       0},
      {"output too many", convert_vertex_input_sequential(layout_, streams_, 0, out.data(), 0x1000000, false), 9, 0},
      {"null output", convert_vertex_input_sequential(layout_, streams_, 0, nullptr, 1, false), 9, 0},
      {"output over stream", convert_vertex_input_sequential(layout_, into_output, 0, out.data(), 1, false), 10, 0},
      {"output over indices",
       convert_vertex_input_indexed(layout_, streams_, overlapping_indices, 4,
                                    0, reinterpret_cast<ConvertedVertex*>(overlapping_indices), 4, false),
       10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.code, c.code) << c.result.error;
    // For the overflow case this is the index value, 0x20, and not its position in the list.
    EXPECT_EQ(c.result.vertex, c.vertex);
  }
  // Compares bytes, not floats, after all the cases have run, so a write by one of them into these
  // four vertices is caught here.
  for (const ConvertedVertex& v : out) EXPECT_EQ(std::memcmp(&v, &sentinel, sizeof(v)), 0);
  EXPECT_EQ(cases[0].result.error, "Base vertex plus index overflows unsigned D3D8 index space");
}

// A count of zero returns before null output or null indices matter, though both are refused for
// larger counts. Logging is on, so the absence of a line is tested too.
TEST_F(VertexInputConversion, ZeroVerticesSucceedWithoutOutputOrLine) {
  vorla::ir::stream_testing::LogCapture capture;
  EXPECT_TRUE(convert_vertex_input_sequential(layout_, streams_, 0, nullptr, 0, true).ok());
  EXPECT_TRUE(convert_vertex_input_indexed(layout_, streams_, nullptr, 0, 0, nullptr, 0, true).ok());
  EXPECT_EQ(capture.count("Vertex declaration input"), 0u);
}

// The three elements take 4 bytes each, at offsets 0, 4 and 8, which gives the stride of 12 used
// below.
TEST(VertexInputTypes, ShortAndByteTypesConvertToFloats) {
  const VertexInputLayout layout = convert_vertex_declaration(
      decoded(DeclarationTokens().stream(0).element(0, kFloat1).element(1, kUbyte4).element(2, kShort2).end()),
      false);
  ASSERT_TRUE(layout.ok()) << layout.status.error;
  uint8_t bytes[12];
  const float x = 3.0f;
  std::memcpy(bytes, &x, 4);
  // UBYTE4 values are not scaled: 255 becomes 255.0, where a D3DCOLOR byte is brought down to
  // about 1.
  const uint8_t ub[4] = {0, 1, 128, 255};
  std::memcpy(bytes + 4, ub, 4);
  // The most negative short checks that the sign survives and that no scaling takes place.
  const int16_t s[2] = {-32768, 7};
  std::memcpy(bytes + 8, s, 4);
  VertexStreamSpans streams{};
  streams[0] = {bytes, sizeof(bytes), 12, 0};
  ConvertedVertex out;
  ASSERT_TRUE(convert_vertex_input_sequential(layout, streams, 0, &out, 1, false).ok());
  EXPECT_EQ(out.r[0][0], 3.0f);
  EXPECT_EQ(out.r[0][1], 0.0f);
  EXPECT_EQ(out.r[0][3], 1.0f);
  EXPECT_EQ(out.r[1][2], 128.0f);
  EXPECT_EQ(out.r[1][3], 255.0f);
  EXPECT_EQ(out.r[2][0], -32768.0f);
  EXPECT_EQ(out.r[2][1], 7.0f);
  // SHORT2 fills x and y; z and w keep the defaults 0 and 1, as y and w do for FLOAT1 above.
  EXPECT_EQ(out.r[2][2], 0.0f);
  EXPECT_EQ(out.r[2][3], 1.0f);
}

}  // namespace
}  // namespace vorla::shader
