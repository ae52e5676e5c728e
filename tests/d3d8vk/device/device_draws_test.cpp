// The Vulkan device's draw slots through the startup factory on the
// machine's Vulkan driver: what each path refuses, the IR draw it records,
// the stream bindings the user-memory slots leave behind, and the calls the
// render profile sees around a draw.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/d3d8vk/device/primitive_device.h"
#include "runtime/ir/draw.h"
#include "runtime/vk/draw_types.h"
#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/d3d8vk/device/draw_observer.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using testing::Com;
using Calls = std::vector<std::string>;

// Makes draws through the Direct3D 8 interface on a 16x16 target and checks what comes out: the
// HRESULT, a reduced copy of the recorded IR draw, the pixels, the bindings left behind, and the
// log or journal text. The observer passes recorded draws to read(), and take_draws() hands the
// copies to the test, usually once to discard older records and once to collect new ones.
// Fixed-function vertices come first, then vertex shaders, then pixel shaders. Drawing needs an
// open scene, which draw_on_black() provides for the tests that compare pixels.
constexpr uint32_t kSize = 16;

// What a test reads of one recorded IR draw; the captured bytes live only
// while the back end executes it, so the vertex x coordinates are copied.
struct SeenDraw {
  // In the draws below this is 0 for fixed-function user memory, 1 for a fixed-function vertex
  // buffer, 2 for shader vertices that were converted first and 3 for shader vertices read
  // straight from one buffer.
  uint8_t family = 0;
  uint8_t topology = 0;
  ir::FixedVertexLayout layout{};
  uint32_t stride = 0;
  uint32_t element_count = 0;
  // Schema and size describe parameter block 0. The pixel constants further down come from block
  // 2.
  uint8_t schema = 0;
  uint32_t parameter_bytes = 0;
  uint8_t vertex_program_kind = 0;
  // The tests expect 0 for fixed-function pixel stages and 2 for a pixel shader; the vertex kind
  // above is 1 when a vertex shader is set.
  uint8_t pixel_program_kind = 0;
  uint32_t sample_mask = 0;                       // stages whose textures the draw carries
  std::optional<shader::PixelGlslUniforms> pixel_constants;  // with a pixel program
  std::vector<float> captured_x;  // x of each captured user vertex
};

// The members follow the order kRhwFvf declares: four floats and a colour, 20 bytes. The tests
// pass sizeof as the stride, so the struct and the format must change together.
struct RhwVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
};
// D3DFVF_XYZRHW is 0x004 and D3DFVF_DIFFUSE is 0x040, which together give the fvf=0x44 that the
// strip test looks for in the log.
constexpr DWORD kRhwFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;

// An untransformed position, a colour and one coordinate pair: 12 + 4 + 8 = 24 bytes, in the order
// of kXyzFvf.
struct XyzVertex {
  float x, y, z;
  uint32_t diffuse;
  float u, v;
};
// Without a coordinate size flag, D3DFVF_TEX1 means one set of two floats. The resident draw test
// therefore expects a texcoord dimension of 2.
constexpr DWORD kXyzFvf = D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// GoogleTest builds this fixture anew for each test, so shaders, bindings and render states set by
// one test do not reach the next. The helpers record failures with EXPECT because ASSERT cannot be
// used in a function that returns a value; callers check the returned pointers themselves.
class DeviceDrawsTest : public testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    testing::PrimitiveDeviceTest::SetUp();
    log_at(4, "AllowCpuDevice=1\r\n");
    // A fatal assertion inside a helper returns from that helper alone. The wrapper ends SetUp
    // too, and GoogleTest then skips the test body, so no test starts without a device.
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, kSize, kSize));
  }
  void TearDown() override { device.reset(); }

  // Copies values out of the draw while its pointers are valid; the result holds no pointer into
  // it. The function is static so that draws_ can be given its plain address.
  static SeenDraw read(const ir::Draw& draw) {
    SeenDraw seen;
    seen.family = draw.geometry.geometry_kind;
    seen.topology = draw.geometry.topology;
    seen.layout = draw.geometry.fixed_layout;
    seen.stride = draw.geometry.streams[0].stride;
    seen.element_count = draw.geometry.element_count;
    seen.schema = draw.parameters[0].schema;
    seen.parameter_bytes = draw.parameters[0].payload_bytes;
    seen.vertex_program_kind = draw.vertex_program.program_kind;
    seen.pixel_program_kind = draw.pixel_program.program_kind;
    seen.sample_mask = draw.sample_mask;
    const ir::ParameterBlock& pixel_block = draw.parameters[2];
    // A missing payload or one of another size leaves the optional empty, which lets a test tell
    // absent pixel constants from constants that are zero.
    if (pixel_block.payload != nullptr && pixel_block.payload_bytes == sizeof(shader::PixelGlslUniforms)) {
      seen.pixel_constants.emplace();
      std::memcpy(&*seen.pixel_constants, pixel_block.payload, sizeof(shader::PixelGlslUniforms));
    }
    const ir::VertexStream& stream = draw.geometry.streams[0];
    // The stride test matters to the loop below: with a stride of 0 the offset would stay at 0 and
    // the loop would not end.
    if (stream.captured_data != nullptr && stream.stride != 0) {
      // The bound asks for one readable float at each offset, not a whole vertex, since x is the
      // first member. Six vertices of stride S are read at 0, S, 2S and so on up to 5S, giving six
      // values.
      for (uint32_t at = 0; at + sizeof(float) <= stream.captured_bytes; at += stream.stride) {
        float x;
        std::memcpy(&x, stream.captured_data + at, sizeof x);
        seen.captured_x.push_back(x);
      }
    }
    return seen;
  }

  // Tests call this after BeginScene and drop the result, so that the next call returns just the
  // draws made in between.
  std::vector<SeenDraw> take_draws() { return draws_.take(device.get()); }

  // Creates a managed buffer and copies the data in under a lock. A format of 0 is passed for
  // buffers whose layout comes from a shader declaration instead of an FVF. If creation fails the
  // returned pointer is empty, so callers assert on it before binding.
  Com<IDirect3DVertexBuffer8> vertex_buffer(const void* data, UINT bytes, DWORD fvf) {
    IDirect3DVertexBuffer8* created = nullptr;
    EXPECT_EQ(device->CreateVertexBuffer(bytes, D3DUSAGE_WRITEONLY, fvf, D3DPOOL_MANAGED, &created), D3D_OK);
    Com<IDirect3DVertexBuffer8> buffer(created);
    BYTE* bytes_out = nullptr;
    if (buffer && buffer->Lock(0, bytes, &bytes_out, 0) == D3D_OK) {
      std::memcpy(bytes_out, data, bytes);
      buffer->Unlock();
    }
    return buffer;
  }
  // The draws `draw` records in a scene of its own on a target cleared to
  // black; it must succeed.
  std::vector<SeenDraw> draw_on_black(const std::function<HRESULT()>& draw) {
    // Black is the reference for pixels the draw does not touch: the checks outside the square
    // compare with 0 in red, green and blue.
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK);
    EXPECT_EQ(device->BeginScene(), D3D_OK);
    // Discards what was recorded before this point, so the returned list belongs to the one call
    // under test. The callable therefore has to leave BeginScene and EndScene to this helper.
    take_draws();
    EXPECT_EQ(draw(), D3D_OK) << log();
    EXPECT_EQ(device->EndScene(), D3D_OK);
    return take_draws();
  }

  // The frame's pixel at (x, y), read back through a copy.
  uint32_t pixel_at(uint32_t x, uint32_t y) {
    testing::reference::Frame frame;
    const auto failure = testing::reference::read_back_frame(device.get(), frame, kSize);
    EXPECT_FALSE(failure) << *failure;
    // The frame is stored row by row, kSize pixels to a row, so (8, 8) is element 8 * 16 + 8 =
    // 136. A failed read-back has already been reported and yields 0.
    return failure ? 0 : frame[y * kSize + x];
  }

  // The count is in indices. D3DFMT_INDEX16 takes two bytes for each, hence the doubled size in
  // the creation, the lock and the copy.
  Com<IDirect3DIndexBuffer8> index_buffer(const uint16_t* indices, UINT count) {
    IDirect3DIndexBuffer8* created = nullptr;
    EXPECT_EQ(device->CreateIndexBuffer(count * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_MANAGED, &created),
              D3D_OK);
    Com<IDirect3DIndexBuffer8> buffer(created);
    BYTE* bytes_out = nullptr;
    if (buffer && buffer->Lock(0, count * 2, &bytes_out, 0) == D3D_OK) {
      std::memcpy(bytes_out, indices, count * 2);
      buffer->Unlock();
    }
    return buffer;
  }

  testing::DrawObserver<SeenDraw> draws_{&read};  // set before the device is created
  Com<IDirect3DDevice8> device;
};

// Four pre-transformed vertices numbered by their x coordinate.
std::vector<RhwVertex> numbered_quad() {
  // The x values 0 to 3 double as vertex numbers, so captured_x spells out the order in which
  // vertices were used. The alternating y keeps both strip triangles from collapsing to a line,
  // and rhw is 1 because a vertex with rhw 0 is refused.
  return {{0, 0, 0.5f, 1, 0xFFFF0000u}, {1, 8, 0.5f, 1, 0xFF00FF00u}, {2, 0, 0.5f, 1, 0xFF0000FFu},
          {3, 8, 0.5f, 1, 0xFFFFFFFFu}};
}

// Two strip triangles share an edge and need four vertices; as a list they need six. The test
// follows that expansion, and the change from the 20-byte game vertex to the larger canonical one,
// through a single recorded draw.
TEST_F(DeviceDrawsTest, UserStripRecordsTheCanonicalTriangleList) {
  const std::vector<RhwVertex> quad = numbered_quad();
  ASSERT_EQ(device->SetVertexShader(kRhwFvf), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK) << log();
  take_draws();
  ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad.data(), sizeof(RhwVertex)), D3D_OK) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK);

  const std::vector<SeenDraw> draws = take_draws();
  ASSERT_EQ(draws.size(), 1u) << log();
  const SeenDraw& draw = draws[0];
  EXPECT_EQ(draw.family, 0) << "user vertices are drawn from captured canonical vertices";
  EXPECT_EQ(draw.schema, 1);
  EXPECT_EQ(draw.parameter_bytes, sizeof(Constants));
  // The literal is checked beside sizeof because the comparison above would still hold if the
  // struct and the recorded block grew together.
  EXPECT_EQ(draw.parameter_bytes, 2608u);
  EXPECT_EQ(draw.stride, sizeof(Vertex));
  // The canonical vertex: pre-transformed, diffuse, specular, eight sets of four.
  EXPECT_EQ(draw.layout.position_kind, 1);
  EXPECT_EQ(draw.layout.has_normal, 0);
  EXPECT_EQ(draw.layout.has_diffuse, 1);
  EXPECT_EQ(draw.layout.has_specular, 1);
  EXPECT_EQ(draw.layout.texcoord_count, 8);
  for (int set = 0; set < 8; ++set) EXPECT_EQ(draw.layout.texcoord_dimensions[set], 4) << set;
  // The second triangle of a strip has the opposite winding to the first. Listing it as (1, 3, 2)
  // and not (1, 2, 3) gives both the same facing, so culling treats them as it would in the strip.
  EXPECT_EQ(draw.captured_x, (std::vector<float>{0, 1, 2, 1, 3, 2})) << "strip triangles (0,1,2), (1,3,2)";
  // The log describes the call as it was made, not as it was recorded: topology 5 is
  // D3DPT_TRIANGLESTRIP and 20 is the size of RhwVertex.
  EXPECT_NE(log().find("Vulkan UP draw: topology=5 primitives=2 stride=20 fvf=0x44 indexed=0"), std::string::npos)
      << log();
}

// Unlike a user draw, a draw from a vertex buffer keeps the layout its format declares: stride 24,
// a position still to be transformed, no specular and one coordinate set. The parameter block has
// the same schema and size on both paths.
TEST_F(DeviceDrawsTest, ResidentDrawRecordsTheBufferWithItsOwnLayout) {
  const XyzVertex triangle[] = {{-1, -1, 0.5f, 0xFFFF0000u, 0, 0},
                                {1, -1, 0.5f, 0xFF00FF00u, 1, 0},
                                {0, 1, 0.5f, 0xFF0000FFu, 0, 1}};
  const Com<IDirect3DVertexBuffer8> buffer = vertex_buffer(triangle, sizeof triangle, kXyzFvf);
  ASSERT_TRUE(buffer);
  ASSERT_EQ(device->SetStreamSource(0, buffer.get(), sizeof(XyzVertex)), D3D_OK);
  ASSERT_EQ(device->SetVertexShader(kXyzFvf), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  take_draws();
  ASSERT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 1), D3D_OK) << log();
  // The buffer holds vertices 0 to 2, and a triangle starting at 1 would need vertex 3. The
  // refused call must leave no record, so the list below still has one entry.
  EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 1, 1), D3DERR_INVALIDCALL) << "past the buffer's vertices";
  ASSERT_EQ(device->EndScene(), D3D_OK);

  const std::vector<SeenDraw> draws = take_draws();
  ASSERT_EQ(draws.size(), 1u) << log();
  EXPECT_EQ(draws[0].family, 1) << "resident fixed-function geometry";
  EXPECT_EQ(draws[0].stride, sizeof(XyzVertex));
  EXPECT_EQ(draws[0].element_count, 3u);
  EXPECT_EQ(draws[0].layout.position_kind, 0);
  EXPECT_EQ(draws[0].layout.has_diffuse, 1);
  EXPECT_EQ(draws[0].layout.has_specular, 0);
  EXPECT_EQ(draws[0].layout.texcoord_count, 1);
  EXPECT_EQ(draws[0].layout.texcoord_dimensions[0], 2);
  EXPECT_EQ(draws[0].schema, 1);
  EXPECT_EQ(draws[0].parameter_bytes, 2608u);
}

// The calls are valid in other respects: the scene is open, the format is set, and there are four
// vertices and four indices for one primitive. That leaves the topology as the reason for the
// refusals.
TEST_F(DeviceDrawsTest, PointAndLineTopologiesAreRefusedOnEveryPath) {
  const std::vector<RhwVertex> quad = numbered_quad();
  const uint16_t indices[] = {0, 1, 2, 3};
  const Com<IDirect3DVertexBuffer8> vertices = vertex_buffer(quad.data(), sizeof(RhwVertex) * 4, kRhwFvf);
  const Com<IDirect3DIndexBuffer8> index_data = index_buffer(indices, 4);
  ASSERT_TRUE(vertices && index_data);
  ASSERT_EQ(device->SetVertexShader(kRhwFvf), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  take_draws();
  for (D3DPRIMITIVETYPE type : {D3DPT_POINTLIST, D3DPT_LINELIST, D3DPT_LINESTRIP}) {
    SCOPED_TRACE(static_cast<int>(type));
    // Bound again in each round. A user draw that was wrongly accepted would unbind stream 0 and
    // the indices, and the buffer draws of the next round would then be refused for that reason.
    ASSERT_EQ(device->SetStreamSource(0, vertices.get(), sizeof(RhwVertex)), D3D_OK);
    ASSERT_EQ(device->SetIndices(index_data.get(), 0), D3D_OK);
    EXPECT_EQ(device->DrawPrimitive(type, 0, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawIndexedPrimitive(type, 0, 4, 0, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawPrimitiveUP(type, 1, quad.data(), sizeof(RhwVertex)), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->DrawIndexedPrimitiveUP(type, 0, 4, 1, indices, D3DFMT_INDEX16, quad.data(), sizeof(RhwVertex)),
              D3DERR_INVALIDCALL);
  }
  ASSERT_EQ(device->EndScene(), D3D_OK);
  EXPECT_TRUE(take_draws().empty());
}

// Follows the bindings through five steps: a user draw refused outside a scene, one that succeeds,
// a fresh binding, an indexed user draw refused for want of indices, and one that succeeds. A
// refusal must keep the bindings; a success clears stream 0, and the indexed form clears the index
// buffer as well.
TEST_F(DeviceDrawsTest, UserDrawsUnbindTheirSourcesOnlyWhenTheyDraw) {
  const std::vector<RhwVertex> quad = numbered_quad();
  const uint16_t indices[] = {0, 1, 2};
  const Com<IDirect3DVertexBuffer8> vertices = vertex_buffer(quad.data(), sizeof(RhwVertex) * 4, kRhwFvf);
  const Com<IDirect3DIndexBuffer8> index_data = index_buffer(indices, 3);
  ASSERT_TRUE(vertices && index_data);
  ASSERT_EQ(device->SetVertexShader(kRhwFvf), D3D_OK);
  auto bind = [&] {
    ASSERT_EQ(device->SetStreamSource(0, vertices.get(), sizeof(RhwVertex)), D3D_OK);
    // The base vertex is 2 so that a binding that was kept can be told from a cleared one, which
    // reports 0.
    ASSERT_EQ(device->SetIndices(index_data.get(), 2), D3D_OK);
  };
  auto stream0 = [&] {
    IDirect3DVertexBuffer8* bound = nullptr;
    // The stride starts at a value no check expects, so a call that reports success without
    // writing it is noticed.
    UINT stride = 99;
    EXPECT_EQ(device->GetStreamSource(0, &bound, &stride), D3D_OK);
    // GetStreamSource adds a reference to the buffer it returns. It is given back here, since the
    // test needs to know just whether something was bound.
    if (bound != nullptr) bound->Release();
    return std::pair{bound != nullptr, stride};
  };
  auto index_binding = [&] {
    IDirect3DIndexBuffer8* bound = nullptr;
    UINT base = 99;
    EXPECT_EQ(device->GetIndices(&bound, &base), D3D_OK);
    // GetIndices likewise hands out a reference that has to be released.
    if (bound != nullptr) bound->Release();
    return std::pair{bound != nullptr, base};
  };

  ASSERT_NO_FATAL_FAILURE(bind());
  // Outside a scene the draw is refused and nothing changes.
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad.data(), sizeof(RhwVertex)), D3DERR_INVALIDCALL);
  EXPECT_EQ(stream0(), (std::pair{true, static_cast<UINT>(sizeof(RhwVertex))}));

  ASSERT_EQ(device->BeginScene(), D3D_OK);
  ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad.data(), sizeof(RhwVertex)), D3D_OK) << log();
  EXPECT_EQ(stream0(), (std::pair{false, 0u}));
  EXPECT_EQ(index_binding(), (std::pair{true, 2u})) << "DrawPrimitiveUP leaves the indices";

  // The draw above cleared stream 0, so both sources are bound again before the indexed variant is
  // tried.
  ASSERT_NO_FATAL_FAILURE(bind());
  EXPECT_EQ(device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 1, nullptr, D3DFMT_INDEX16, quad.data(),
                                           sizeof(RhwVertex)),
            D3DERR_INVALIDCALL)
      << "no index data";
  EXPECT_EQ(index_binding(), (std::pair{true, 2u}));
  ASSERT_EQ(device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 1, indices, D3DFMT_INDEX16, quad.data(),
                                           sizeof(RhwVertex)),
            D3D_OK)
      << log();
  EXPECT_EQ(stream0(), (std::pair{false, 0u}));
  EXPECT_EQ(index_binding(), (std::pair{false, 0u}));
  ASSERT_EQ(device->EndScene(), D3D_OK);
}

// A draw declares the vertices from min_index up to, but not including, min_index + vertex_count.
// The indices it reads must fall inside that range, and the range must fit the vertex buffer.
TEST_F(DeviceDrawsTest, IndexedDrawsStayInsideTheirDeclaredVertexRange) {
  const std::vector<RhwVertex> quad = numbered_quad();
  const uint16_t indices[] = {1, 2, 3, 0, 1, 2};
  const Com<IDirect3DVertexBuffer8> vertices = vertex_buffer(quad.data(), sizeof(RhwVertex) * 4, kRhwFvf);
  const Com<IDirect3DIndexBuffer8> index_data = index_buffer(indices, 6);
  ASSERT_TRUE(vertices && index_data);
  ASSERT_EQ(device->SetVertexShader(kRhwFvf), D3D_OK);
  ASSERT_EQ(device->SetStreamSource(0, vertices.get(), sizeof(RhwVertex)), D3D_OK);
  ASSERT_EQ(device->SetIndices(index_data.get(), 0), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  struct Case {
    // The start counts indices, not triangles or bytes.
    UINT min_index, vertex_count, start;
    HRESULT expected;
  };
  // One triangle reads three entries. Start 3 reads entries 3 to 5, the last of the six; start 4
  // would also need entry 6. In the last case the indices 1, 2 and 3 are fine, but the declared
  // range 0 to 4 includes vertex 4 and the buffer ends at vertex 3.
  const Case cases[] = {
      {1, 3, 0, D3D_OK},               // indices 1..3
      {2, 2, 0, D3DERR_INVALIDCALL},   // index 1 below the range
      {1, 2, 0, D3DERR_INVALIDCALL},   // index 3 past the range
      {0, 4, 3, D3D_OK},               // indices 0..2
      {0, 4, 4, D3DERR_INVALIDCALL},   // past the index buffer
      {0, 5, 0, D3DERR_INVALIDCALL},   // more vertices than the buffer holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, c.min_index, c.vertex_count, c.start, 1), c.expected)
        << c.min_index << "+" << c.vertex_count << " from " << c.start;
  }
  // The same rule for user memory.
  EXPECT_EQ(device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 2, 2, 1, indices, D3DFMT_INDEX16, quad.data(),
                                           sizeof(RhwVertex)),
            D3DERR_INVALIDCALL);
  ASSERT_EQ(device->EndScene(), D3D_OK);
}

TEST_F(DeviceDrawsTest, RefusedUserVerticesRecordNothing) {
  std::vector<RhwVertex> quad = numbered_quad();
  // One triangle reads vertices 0 to 2, so the changed vertex is among them. RHW is the reciprocal
  // of w, and 0 corresponds to no finite w.
  quad[1].rhw = 0.0f;
  ASSERT_EQ(device->SetVertexShader(kRhwFvf), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  take_draws();
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad.data(), sizeof(RhwVertex)), D3DERR_INVALIDCALL)
      << "RHW 0";
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad.data(), 19), D3DERR_INVALIDCALL)
      << "stride below the vertex";
  // Handle 0 names neither a vertex format nor a created shader. The call below takes a fresh quad
  // with rhw 1 throughout, so the missing format is what it is refused for; that temporary lives
  // until the call has returned.
  ASSERT_EQ(device->SetVertexShader(0), D3D_OK);
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, numbered_quad().data(), sizeof(RhwVertex)),
            D3DERR_INVALIDCALL)
      << "no vertex format";
  ASSERT_EQ(device->EndScene(), D3D_OK);
  EXPECT_TRUE(take_draws().empty());
  EXPECT_NE(log().find("Vulkan API programmable draw rejected: operation=draw vertex=0x0 pixel=0x0 scene=1 "
                       "reason=missing or unsupported vertex format"),
            std::string::npos)
      << log();
}

// Three outcomes are compared: a draw that completes, one refused before the profile is asked, and
// one the profile turns down. The sequence opens with begin_draw and closes with end_draw and
// draw_result in all three, so a profile can pair its own setup and cleanup on them.
TEST_F(DeviceDrawsTest, TheProfileSeesEachDrawFromBeginToResult) {
  const std::vector<RhwVertex> quad = numbered_quad();
  ASSERT_EQ(device->SetVertexShader(kRhwFvf), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  // Drops the calls made while the device and scene were set up, leaving the journal to the draw
  // alone.
  journal->calls.clear();
  ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad.data(), sizeof(RhwVertex)), D3D_OK) << log();
  EXPECT_EQ(journal->calls, (Calls{"begin_draw(16x16)", "before_draw(16x16)", "draw_completed(16x16)",
                                   "after_draw(16x16)", "end_draw", "draw_result(00000000)"}))
      << journal->joined();

  // A draw refused before preparation: the pair still closes it.
  journal->calls.clear();
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_POINTLIST, 1, quad.data(), sizeof(RhwVertex)), D3DERR_INVALIDCALL);
  // 8876086c is D3DERR_INVALIDCALL in hexadecimal, the same code the game receives. The missing
  // before_draw shows that the refusal came before the profile was consulted.
  EXPECT_EQ(journal->calls, (Calls{"begin_draw(16x16)", "end_draw", "draw_result(8876086c)"})) << journal->joined();

  // The profile refuses the draw.
  journal->calls.clear();
  // The journal gives this flag as the profile's answer. With false the draw stops after
  // before_draw, so neither draw_completed nor after_draw follows.
  journal->before_draw = false;
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad.data(), sizeof(RhwVertex)), D3DERR_INVALIDCALL);
  EXPECT_EQ(journal->calls, (Calls{"begin_draw(16x16)", "before_draw(16x16)", "end_draw", "draw_result(8876086c)"}))
      << journal->joined();
  ASSERT_EQ(device->EndScene(), D3D_OK);
}

// vs.1.1: mov oPos, v0.
constexpr DWORD kPassThroughShader[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};

// Builds the log line expected for a refused draw, to be counted in the log. It fits draws without
// a pixel shader, as pixel=0x0 is part of the text. The scene is 1 between BeginScene and EndScene
// and 0 outside; the cast matches the handle to %lx.
std::string rejection(DWORD shader, int scene, const char* operation, const char* reason) {
  char line[256];
  std::snprintf(line, sizeof line,
                "Vulkan API programmable draw rejected: operation=%s vertex=0x%lx pixel=0x0 scene=%d reason=%s",
                operation, static_cast<unsigned long>(shader), scene, reason);
  return line;
}

// vs.1.1: mov oPos, v0; mov oD0, c0 (the fixed pixel stages read diffuse).
constexpr DWORD kPositionAndColourShader[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000,
                                              0x00000001, 0xD00F0000, 0xA0E40000, 0x0000FFFF};

TEST_F(DeviceDrawsTest, ProgrammableDrawsAreRefusedOutsideTheirBudgetWithTheirReason) {
  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_END()};
  DWORD shader = 0;
  ASSERT_EQ(device->CreateVertexShader(declaration, kPositionAndColourShader, &shader, 0), D3D_OK) << log();
  ASSERT_EQ(device->SetVertexShader(shader), D3D_OK);
  // 5461 triangles are 16383 vertices and must be accepted; one more triangle makes 16386 and must
  // be refused.
  constexpr UINT kBudget = 5461;
  // Three floats for each of three vertices, for one triangle more than the budget: 9 * 5462 =
  // 49158 floats. Because the buffer really holds the extra triangle, refusing it cannot be put
  // down to running past the vertices. The corners coincide, so the accepted draws cover no area.
  const std::vector<float> positions(3 * 3 * (kBudget + 1), 0.5f);
  const Com<IDirect3DVertexBuffer8> vertices =
      vertex_buffer(positions.data(), static_cast<UINT>(positions.size() * sizeof(float)), 0);
  ASSERT_TRUE(vertices);
  ASSERT_EQ(device->SetStreamSource(0, vertices.get(), 12), D3D_OK);
  const char* kBudgetReason = "invalid scene, shader, topology or conversion budget";

  EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 1), D3DERR_INVALIDCALL) << "outside a scene";
  EXPECT_EQ(testing::occurrences(log(), rejection(shader, 0, "draw", kBudgetReason)), 1u) << log();

  ASSERT_EQ(device->BeginScene(), D3D_OK);
  EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, kBudget + 1), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->DrawPrimitive(D3DPT_LINELIST, 0, 1), D3DERR_INVALIDCALL);
  // Two refusals have been logged inside the scene, one for the triangle count and one for the
  // line topology. The earlier one carries scene=0 and is not counted here.
  EXPECT_EQ(testing::occurrences(log(), rejection(shader, 1, "draw", kBudgetReason)), 2u) << log();
  take_draws();
  // The largest convertible draw is drawn, from the buffer and from user
  // memory (converted: 16383 vertices of 256 bytes).
  EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, kBudget), D3D_OK) << log();
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, kBudget, positions.data(), 12), D3D_OK) << log();
  // The count is still two, so neither of the accepted draws logged a rejection.
  EXPECT_EQ(testing::occurrences(log(), rejection(shader, 1, "draw", kBudgetReason)), 2u) << log();

  const char* kUserReason = "invalid source, topology, declaration streams, index format or conversion budget";
  // The user draw that succeeded above left stream 0 unbound, so the buffer is bound again before
  // the next call.
  ASSERT_EQ(device->SetStreamSource(0, vertices.get(), 12), D3D_OK);
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, kBudget + 1, positions.data(), 12), D3DERR_INVALIDCALL);
  // User memory is refused with operation=UP and a reason text of its own, so this count is
  // separate from the ones above.
  EXPECT_EQ(testing::occurrences(log(), rejection(shader, 1, "UP", kUserReason)), 1u) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK);

  const std::vector<SeenDraw> draws = take_draws();
  ASSERT_EQ(draws.size(), 2u) << log();
  // The declaration takes its data from one stream, which lets the buffer be read without
  // conversion. The same positions from user memory go through conversion and arrive with family
  // 2.
  EXPECT_EQ(draws[0].family, 3) << "read straight from the buffer";
  EXPECT_EQ(draws[0].element_count, 3 * kBudget);
  EXPECT_EQ(draws[1].family, 2) << "converted";
  EXPECT_EQ(draws[1].element_count, 3 * kBudget);
  for (const SeenDraw& draw : draws) EXPECT_EQ(draw.vertex_program_kind, 1);
}

// A user draw passes one block of memory, which stands in for stream 0. A declaration that also
// reads stream 1 therefore has no source for its colour, and the draw is refused.
TEST_F(DeviceDrawsTest, ProgrammableUserDrawsReadStreamZeroOnly) {
  const DWORD declaration[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_STREAM(1),
                               D3DVSD_REG(1, D3DVSDT_D3DCOLOR), D3DVSD_END()};
  DWORD shader = 0;
  ASSERT_EQ(device->CreateVertexShader(declaration, kPassThroughShader, &shader, 0), D3D_OK) << log();
  ASSERT_EQ(device->SetVertexShader(shader), D3D_OK);
  const float positions[9] = {};
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, positions, 12), D3DERR_INVALIDCALL);
  EXPECT_EQ(testing::occurrences(log(), rejection(shader, 1, "UP",
                                                  "invalid source, topology, declaration streams, index format or "
                                                  "conversion budget")),
            1u)
      << log();
  // A resident draw of the same shader finds stream 1 unbound.
  EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 1), D3DERR_INVALIDCALL);
  // The test binds no stream at all, so stream 0 is empty too, and the log names slot 0.
  EXPECT_NE(log().find("Vulkan programmable stream unavailable: slot=0 buffer=0"), std::string::npos) << log();
  ASSERT_EQ(device->EndScene(), D3D_OK);
}

using testing::reference::ShaderSceneVertex;

// A 2x2 texture of one colour.
Com<IDirect3DTexture8> solid_texture(IDirect3DDevice8* device, uint32_t colour) {
  // With four equal texels the sampled colour is the same wherever the coordinates fall, so the
  // expected pixels do not depend on filtering.
  Com<IDirect3DTexture8> texture;
  const auto failure = testing::reference::make_texture(device, std::vector<uint32_t>(4, colour), texture);
  EXPECT_FALSE(failure) << *failure;
  return texture;
}

// The six corners of the square [4, 12] of the 16x16 target, white.
std::array<ShaderSceneVertex, 6> centre_square() {
  // Positions are in target pixels, and the vertex shader's constants turn them into clip space.
  // The bounds 4 and 12 put the tested pixel (8, 8) inside the square and (1, 1) outside it.
  return testing::reference::corners<ShaderSceneVertex>(
      {4, 4, 12, 12, 0xFFFFFFFFu, 0},
      [](float x, float y, float u, float v, const testing::reference::QuadRecord& r) {
        return ShaderSceneVertex{x, y, 0.5f, r.diffuse, u, v};
      });
}

// One way of handing a draw's vertices over, and the draw family it records.
struct PathCase {
  const char* name;
  uint8_t family;
  // Binds the sources its path needs and then draws. The lambdas capture locals of the test by
  // reference, so a case must not outlive the test body.
  std::function<HRESULT()> draw;
};

// Whether two colours agree within `tolerance` in red, green and blue.
::testing::AssertionResult colours_agree(uint32_t ours, uint32_t expected, int tolerance = 3) {
  // Goes through blue, green and red; alpha is left out, so expected colours can be written
  // without it. Both channels are cast to int first because an unsigned difference would wrap
  // below zero. With the default tolerance, 0xB08060 and 0xB2805E agree, being 2 apart in red and
  // blue, while a channel 4 apart fails.
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((ours >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF)) >
        tolerance) {
      char text[64];
      std::snprintf(text, sizeof text, "0x%08X, expected 0x%08X", ours, expected);
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// The vertex shader of the reference scene (pixels to clip space, diffuse
// times c2, coordinates passed on) with fixed-function pixel stages: stage 0
// modulates its texture by the shader's diffuse. Each way of handing the
// vertices over draws the same square.
TEST_F(DeviceDrawsTest, VertexShaderDrawsWithFixedFunctionPixelStages) {
  DWORD shader = 0;
  ASSERT_EQ(device->CreateVertexShader(testing::reference::kShaderSceneDeclaration,
                                       testing::reference::kShaderSceneVertexShader, &shader, 0),
            D3D_OK)
      << log();
  const Com<IDirect3DTexture8> texture = solid_texture(device.get(), 0xFFC08040u);
  const std::array<ShaderSceneVertex, 6> square = centre_square();
  const uint16_t indices[] = {0, 1, 2, 3, 4, 5};
  const Com<IDirect3DVertexBuffer8> packed = vertex_buffer(square.data(), sizeof square, 0);
  const Com<IDirect3DIndexBuffer8> index_data = index_buffer(indices, 6);
  // The same shader reading its coordinates from a second stream: vertices
  // of two streams are converted, never read straight from the buffers.
  const DWORD two_streams[] = {D3DVSD_STREAM(0), D3DVSD_REG(0, D3DVSDT_FLOAT3), D3DVSD_REG(1, D3DVSDT_D3DCOLOR),
                               D3DVSD_SKIP(2),   D3DVSD_STREAM(1), D3DVSD_REG(2, D3DVSDT_FLOAT2),
                               D3DVSD_END()};
  // D3DVSD_SKIP(2) in this declaration passes over the two coordinate floats at the end of the
  // packed vertex. The packed buffer can thus serve as stream 0 unchanged while the coordinates
  // come from stream 1.
  DWORD split_shader = 0;
  ASSERT_EQ(device->CreateVertexShader(two_streams, testing::reference::kShaderSceneVertexShader, &split_shader, 0),
            D3D_OK)
      << log();
  std::array<float, 12> coordinates;
  for (size_t i = 0; i < square.size(); ++i) {
    // Vertex i takes elements 2i and 2i + 1, so stream 1 has a stride of two floats.
    coordinates[2 * i] = square[i].u;
    coordinates[2 * i + 1] = square[i].v;
  }
  const Com<IDirect3DVertexBuffer8> coordinate_buffer = vertex_buffer(coordinates.data(), sizeof coordinates, 0);
  // Both again behind three black vertices, for indexed draws from base
  // vertex 3.
  std::array<ShaderSceneVertex, 9> offset_square;
  std::array<float, 18> offset_coordinates{};
  // The copies keep their positions and turn black, marking the vertices that the base vertex has
  // to step over.
  for (size_t i = 0; i < 3; ++i) {
    offset_square[i] = square[i];
    offset_square[i].diffuse = 0xFF000000u;
  }
  std::copy(square.begin(), square.end(), offset_square.begin() + 3);
  // Three vertices of two floats come first, so the coordinates start at element 6, in step with
  // the square starting at vertex 3 above. The base vertex applies to both streams, so both need
  // the same offset.
  std::copy(coordinates.begin(), coordinates.end(), offset_coordinates.begin() + 6);
  const Com<IDirect3DVertexBuffer8> offset_packed = vertex_buffer(offset_square.data(), sizeof offset_square, 0);
  const Com<IDirect3DVertexBuffer8> offset_coordinate_buffer =
      vertex_buffer(offset_coordinates.data(), sizeof offset_coordinates, 0);
  // The square as a strip of two triangles.
  const std::array<ShaderSceneVertex, 4> strip = {square[0], square[1], square[2], square[4]};
  // A strip of four forms the triangles (0, 1, 2) and (1, 3, 2). Its last entry must be the corner
  // that the first triangle lacks, taken here from element 4 of the list.
  const Com<IDirect3DVertexBuffer8> strip_buffer = vertex_buffer(strip.data(), sizeof strip, 0);
  ASSERT_TRUE(texture && packed && index_data && coordinate_buffer && offset_packed && offset_coordinate_buffer &&
              strip_buffer);

  // The rows go to c0, c1 and c2: scale, offset and colour factor. An x of 4 becomes 4 * 0.125 - 1
  // = -0.5 and 12 becomes 0.5; y has the opposite sign because it grows downwards on the target.
  // The 0.5 in c2 halves green, turning the texture's 0x80 into 0x40.
  const float transform[3][4] = {{2.0f / kSize, -2.0f / kSize, 1, 1}, {-1, 1, 0, 0}, {1, 0.5f, 1, 1}};
  ASSERT_EQ(device->SetVertexShader(shader), D3D_OK);
  ASSERT_EQ(device->SetVertexShaderConstant(0, transform, 3), D3D_OK);
  ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK);
  // Without culling and depth testing, the pixel check does not depend on the winding of a path or
  // on the depth buffer.
  device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
  device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
  device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);

  IDirect3DDevice8* d = device.get();
  // The cases share one device, and their order matters: the two-stream cases set split_shader and
  // nothing sets the first shader back, so they come last. Buffer cases bind stream 0 themselves,
  // since a successful user draw clears it.
  const PathCase cases[] = {
      {"user memory", 2, [&] { return d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, square.data(), sizeof square[0]); }},
      {"user memory, indexed", 2,
       [&] {
         return d->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 6, 2, indices, D3DFMT_INDEX16, square.data(),
                                          sizeof square[0]);
       }},
      {"user memory, strip", 2,
       [&] { return d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, strip.data(), sizeof strip[0]); }},
      {"vertex buffer", 3,
       [&] {
         d->SetStreamSource(0, packed.get(), sizeof square[0]);
         return d->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2);
       }},
      {"vertex buffer, strip", 3,
       [&] {
         d->SetStreamSource(0, strip_buffer.get(), sizeof strip[0]);
         return d->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2);
       }},
      {"vertex buffer, indexed", 3,
       [&] {
         d->SetStreamSource(0, packed.get(), sizeof square[0]);
         d->SetIndices(index_data.get(), 0);
         return d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 6, 0, 2);
       }},
      {"vertex buffer, indexed from base vertex 3", 3,
       [&] {
         d->SetStreamSource(0, offset_packed.get(), sizeof square[0]);
         d->SetIndices(index_data.get(), 3);
         return d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 6, 0, 2);
       }},
      {"two vertex buffers", 2,
       [&] {
         d->SetVertexShader(split_shader);
         d->SetStreamSource(0, packed.get(), sizeof square[0]);
         d->SetStreamSource(1, coordinate_buffer.get(), 2 * sizeof(float));
         return d->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2);
       }},
      {"two vertex buffers, indexed from base vertex 3", 2,
       [&] {
         d->SetVertexShader(split_shader);
         d->SetStreamSource(0, offset_packed.get(), sizeof square[0]);
         d->SetStreamSource(1, offset_coordinate_buffer.get(), 2 * sizeof(float));
         d->SetIndices(index_data.get(), 3);
         return d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 6, 0, 2);
       }},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SeenDraw> draws = draw_on_black(c.draw);
    ASSERT_EQ(draws.size(), 1u) << log();
    EXPECT_EQ(draws[0].family, c.family);
    EXPECT_EQ(draws[0].vertex_program_kind, 1);
    EXPECT_EQ(draws[0].pixel_program_kind, 0);
    // Texture times diffuse times c2: green halved.
    EXPECT_TRUE(colours_agree(pixel_at(8, 8), 0xC04040u));
    EXPECT_TRUE(colours_agree(pixel_at(1, 1), 0)) << "outside the square";
  }
}

// Fixed-function vertices of one pre-transformed square with one coordinate
// set.
struct RhwTexVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
  float u, v;
};
// The set of two floats follows the colour, which makes the vertex 16 + 4 + 8 = 28 bytes.
constexpr DWORD kRhwTexFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

std::array<RhwTexVertex, 6> pre_transformed_square() {
  // The same corners as centre_square(), but with rhw 1 the positions are final target pixels and
  // no transform constants are needed.
  return testing::reference::corners<RhwTexVertex>(
      {4, 4, 12, 12, 0xFFFFFFFFu, 0}, [](float x, float y, float u, float v, const testing::reference::QuadRecord& r) {
        return RhwTexVertex{x, y, 0.5f, 1.0f, r.diffuse, u, v};
      });
}

// The reference scene's pixel shader (texture times diffuse, times c0 plus
// c1) over fixed-function vertices, from user memory and from a buffer. The
// shader samples stage 0 although the stage's colour operation is DISABLE,
// and only stage 0: the texture of stage 1 is not carried; without a
// texture on stage 0 the draw is refused.
TEST_F(DeviceDrawsTest, FixedFunctionVerticesDrawThroughAPixelShader) {
  DWORD shader = 0;
  ASSERT_EQ(device->CreatePixelShader(testing::reference::kShaderScenePixelShader, &shader), D3D_OK) << log();
  const Com<IDirect3DTexture8> texture = solid_texture(device.get(), 0xFFC08040u);
  const std::array<RhwTexVertex, 6> square = pre_transformed_square();
  const Com<IDirect3DVertexBuffer8> buffer = vertex_buffer(square.data(), sizeof square, kRhwTexFvf);
  ASSERT_TRUE(texture && buffer);
  // The first row is c0, the factor, and the second is c1, the addend. Red is 192 * 0.75 + 0.125 *
  // 255, about 176 or 0xB0; green stays 0x80; blue is 64 * 0.5 + 0.25 * 255, about 96 or 0x60.
  const float constants[2][4] = {{0.75f, 1, 0.5f, 1}, {0.125f, 0, 0.25f, 0}};
  ASSERT_EQ(device->SetVertexShader(kRhwTexFvf), D3D_OK);
  ASSERT_EQ(device->SetPixelShader(shader), D3D_OK);
  ASSERT_EQ(device->SetPixelShaderConstant(0, constants, 2), D3D_OK);
  ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK);
  // Stage 1 gets a texture, and below an active colour operation, so that a mask built from the
  // stage states would include it. The expected mask of 0x1 shows that the shader's own sampling
  // decides.
  ASSERT_EQ(device->SetTexture(1, texture.get()), D3D_OK);
  device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
  device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_DISABLE);
  device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_MODULATE);
  // Stage 2's bump environment reaches the pixel constants.
  const float bump[6] = {0.5f, -0.25f, 0.125f, 2.0f, 1.5f, -0.75f};
  const D3DTEXTURESTAGESTATETYPE bump_states[6] = {D3DTSS_BUMPENVMAT00, D3DTSS_BUMPENVMAT01, D3DTSS_BUMPENVMAT10,
                                                   D3DTSS_BUMPENVMAT11, D3DTSS_BUMPENVLSCALE, D3DTSS_BUMPENVLOFFSET};
  for (int i = 0; i < 6; ++i) {
    DWORD bits;
    // The state takes a DWORD holding the bits of a float, so the pattern is copied and not the
    // value: 0.5 goes in as 0x3F000000, where a conversion would give 0.
    std::memcpy(&bits, &bump[i], sizeof bits);
    ASSERT_EQ(device->SetTextureStageState(2, bump_states[i], bits), D3D_OK);
  }
  // 0xC0, 0x80, 0x40 times (0.75, 1, 0.5) plus (0.125, 0, 0.25).
  const uint32_t expected = 0xB08060u;

  IDirect3DDevice8* d = device.get();
  const PathCase cases[] = {
      {"user memory", 0, [&] { return d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, square.data(), sizeof square[0]); }},
      {"vertex buffer", 1,
       [&] {
         d->SetStreamSource(0, buffer.get(), sizeof square[0]);
         return d->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2);
       }},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SeenDraw> draws = draw_on_black(c.draw);
    ASSERT_EQ(draws.size(), 1u) << log();
    EXPECT_EQ(draws[0].family, c.family);
    EXPECT_EQ(draws[0].pixel_program_kind, 2);
    EXPECT_EQ(draws[0].sample_mask, 0x1u);
    ASSERT_TRUE(draws[0].pixel_constants);
    const shader::PixelGlslUniforms& carried = *draws[0].pixel_constants;
    EXPECT_EQ(std::vector<float>(carried.c[0], carried.c[0] + 4), std::vector<float>(constants[0], constants[0] + 4));
    EXPECT_EQ(std::vector<float>(carried.c[1], carried.c[1] + 4), std::vector<float>(constants[1], constants[1] + 4));
    // The matrix entries arrive in the order 00, 01, 10, 11 under index 2, the stage they were set
    // on. The luminance scale and offset follow in a separate array with the same stage index.
    EXPECT_EQ(std::vector<float>(carried.bump_matrix[2], carried.bump_matrix[2] + 4),
              std::vector<float>(bump, bump + 4));
    EXPECT_EQ(carried.bump_luminance[2][0], 1.5f);
    EXPECT_EQ(carried.bump_luminance[2][1], -0.75f);
    EXPECT_TRUE(colours_agree(pixel_at(8, 8), expected));
    EXPECT_TRUE(colours_agree(pixel_at(1, 1), 0)) << "outside the square";
  }

  ASSERT_EQ(device->SetTexture(0, nullptr), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, square.data(), sizeof square[0]), D3DERR_INVALIDCALL);
  ASSERT_EQ(device->EndScene(), D3D_OK);
  EXPECT_EQ(testing::occurrences(log(), "Vulkan pixel shader missing texture: stage=0"), 1u) << log();
  // draw_on_black() has already taken the records of the successful cases, so an empty list here
  // speaks for the refused draw.
  EXPECT_TRUE(take_draws().empty());
}

// A stage that projects its coordinates draws with a projection variant of
// the pixel shader, made once for that stage and then reused.
TEST_F(DeviceDrawsTest, ProjectedStagesDrawWithOneCachedPixelVariant) {
  DWORD shader = 0;
  ASSERT_EQ(device->CreatePixelShader(testing::reference::kShaderScenePixelShader, &shader), D3D_OK) << log();
  const Com<IDirect3DTexture8> texture = solid_texture(device.get(), 0xFFC08040u);
  ASSERT_TRUE(texture);
  const std::array<RhwTexVertex, 6> square = pre_transformed_square();
  ASSERT_EQ(device->SetVertexShader(kRhwTexFvf), D3D_OK);
  ASSERT_EQ(device->SetPixelShader(shader), D3D_OK);
  ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK);
  ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_COUNT3 | D3DTTFF_PROJECTED),
            D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  take_draws();
  // Two identical draws: the first has to create the variant and log it, the second to find it.
  // The single log line counted below tells the two apart.
  for (int draw = 0; draw < 2; ++draw) {
    EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, square.data(), sizeof square[0]), D3D_OK) << log();
  }
  ASSERT_EQ(device->EndScene(), D3D_OK);
  EXPECT_EQ(take_draws().size(), 2u);
  char line[96];
  // The stage mask 0x1 has bit 0 set for stage 0, the one whose transform flags ask for
  // projection.
  std::snprintf(line, sizeof line, "Vulkan pixel projection variant: handle=0x%lx stages=0x1 cached=1",
                static_cast<unsigned long>(shader));
  EXPECT_EQ(testing::occurrences(log(), line), 1u) << log();
}

// The render profile sees a programmable draw as it sees a fixed-function
// one: the same calls in the same order, drawn or refused.
TEST_F(DeviceDrawsTest, TheProfileSeesProgrammableDrawsAsFixedOnes) {
  DWORD vertex_shader = 0;
  DWORD pixel_shader = 0;
  ASSERT_EQ(device->CreateVertexShader(testing::reference::kShaderSceneDeclaration,
                                       testing::reference::kShaderSceneVertexShader, &vertex_shader, 0),
            D3D_OK)
      << log();
  ASSERT_EQ(device->CreatePixelShader(testing::reference::kShaderScenePixelShader, &pixel_shader), D3D_OK) << log();
  const Com<IDirect3DTexture8> texture = solid_texture(device.get(), 0xFFFFFFFFu);
  ASSERT_TRUE(texture);
  const std::array<ShaderSceneVertex, 6> square = centre_square();
  ASSERT_EQ(device->SetVertexShader(vertex_shader), D3D_OK);
  ASSERT_EQ(device->SetPixelShader(pixel_shader), D3D_OK);
  ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK);
  ASSERT_EQ(device->BeginScene(), D3D_OK);
  journal->calls.clear();
  ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, square.data(), sizeof square[0]), D3D_OK) << log();
  EXPECT_EQ(journal->calls, (Calls{"begin_draw(16x16)", "before_draw(16x16)", "draw_completed(16x16)",
                                   "after_draw(16x16)", "end_draw", "draw_result(00000000)"}))
      << journal->joined();

  journal->calls.clear();
  // The count is one triangle above the budget. The refusal has to rest on the count alone, as
  // square holds six vertices and the call claims 16386.
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 5462, square.data(), sizeof square[0]), D3DERR_INVALIDCALL);
  EXPECT_EQ(journal->calls, (Calls{"begin_draw(16x16)", "end_draw", "draw_result(8876086c)"})) << journal->joined();

  journal->calls.clear();
  // Set last, because the flag stays false for the rest of the test and would stop a later draw.
  journal->before_draw = false;
  EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, square.data(), sizeof square[0]), D3DERR_INVALIDCALL);
  EXPECT_EQ(journal->calls, (Calls{"begin_draw(16x16)", "before_draw(16x16)", "end_draw", "draw_result(8876086c)"}))
      << journal->joined();
  ASSERT_EQ(device->EndScene(), D3D_OK);
}

}  // namespace
}  // namespace vorla::vk
