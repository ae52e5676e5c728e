// gtao_room: a 1280x720 room drawn as the game draws a frame, for ambient
// occlusion: after a full depth clear, opaque fixed-function world draws
// under one perspective camera (floor, back wall, two side walls, three
// boxes on the floor), a blended decal on the back wall that tests depth
// without writing it, then the HUD (a bar and a panel over the crease
// between the left wall and the floor) in screen-space vertices, all in one
// scene. Every frame is the same picture (see samples/common/sample_main.h
// for the command line).

#include <d3d8.h>

#include <array>
#include <vector>

#include "samples/common/failure.h"
#include "samples/common/sample_main.h"

namespace vorla::demo {
namespace {

struct RoomVertex {
  float x, y, z;
  D3DCOLOR diffuse;
};
constexpr DWORD kRoomFvf = D3DFVF_XYZ | D3DFVF_DIFFUSE;

struct HudVertex {
  float x, y, z, rhw;
  D3DCOLOR diffuse;
};
constexpr DWORD kHudFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;

using Point = std::array<float, 3>;
using Corners = std::array<Point, 4>;

constexpr UINT kWidth = 1280;
constexpr UINT kHeight = 720;

// A 60 degree vertical field of view at 16:9, depth 0.5 to 100; the camera
// at the origin looking down +z.
constexpr float kNear = 0.5f;
constexpr float kFar = 100.0f;
constexpr float kScaleY = 1.7320508f;  // 1 / tan(30 degrees)
constexpr float kScaleX = kScaleY * 9.0f / 16.0f;

// The room: the floor at y = -1.2, the back wall at z = 8, side walls at
// x = -3.2 and 3.2.
constexpr float kFloor = -1.2f;
constexpr float kBack = 8.0f;
constexpr float kSide = 3.2f;
constexpr float kCeiling = 6.0f;

struct Box {
  float x0, x1, z0, z1, height;
  D3DCOLOR top, front, side;
};
constexpr Box kBoxes[] = {
    {-2.2f, -1.2f, 5.0f, 6.0f, 1.0f, 0xFFE0C080, 0xFFC0A060, 0xFFA08850},
    {1.2f, 2.7f, 3.5f, 5.0f, 1.5f, 0xFF80C0E0, 0xFF60A0C0, 0xFF5088A0},
    {-0.6f, 0.3f, 6.6f, 7.4f, 0.6f, 0xFFD0D080, 0xFFB0B060, 0xFF909050},
};

class Room : public SampleScene {
 public:
  explicit Room(IDirect3DDevice8* device) : device_(device) {
    const float q = kFar / (kFar - kNear);
    const D3DMATRIX projection = {kScaleX, 0, 0, 0, 0, kScaleY, 0, 0, 0, 0, q, 1, 0, 0, -q * kNear, 0};
    const D3DMATRIX identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    check(device_->SetTransform(D3DTS_PROJECTION, &projection), "SetTransform");
    check(device_->SetTransform(D3DTS_VIEW, &identity), "SetTransform");
    check(device_->SetTransform(D3DTS_WORLD, &identity), "SetTransform");
    check(device_->SetRenderState(D3DRS_LIGHTING, FALSE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), "SetRenderState");
    check(device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), "SetTextureStageState");
    check(device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE), "SetTextureStageState");
    check(device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1), "SetTextureStageState");
    check(device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE), "SetTextureStageState");
  }

  void render(int) override {
    check(device_->BeginScene(), "BeginScene");
    check(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF304050, 1.0f, 0), "Clear");
    check(device_->SetVertexShader(kRoomFvf), "SetVertexShader");
    check(device_->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_ZWRITEENABLE, TRUE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESSEQUAL), "SetRenderState");
    check(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE), "SetRenderState");
    draw(quad({{{-kSide, kFloor, 1}, {kSide, kFloor, 1}, {kSide, kFloor, kBack}, {-kSide, kFloor, kBack}}},
               0xFFC8C8C8));
    draw(quad({{{-kSide, kFloor, kBack}, {kSide, kFloor, kBack}, {kSide, kCeiling, kBack}, {-kSide, kCeiling, kBack}}},
               0xFFE0E0E0));
    draw(quad({{{-kSide, kFloor, 1}, {-kSide, kFloor, kBack}, {-kSide, kCeiling, kBack}, {-kSide, kCeiling, 1}}},
               0xFFB0C0E0));
    draw(quad({{{kSide, kFloor, 1}, {kSide, kFloor, kBack}, {kSide, kCeiling, kBack}, {kSide, kCeiling, 1}}},
               0xFFE0B0B0));
    for (const Box& box : kBoxes) draw(box_faces(box));
    // The decal over the back wall where it meets the floor, a hair in front
    // of the wall so that its depth test passes on every pixel.
    check(device_->SetRenderState(D3DRS_ZWRITEENABLE, FALSE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA), "SetRenderState");
    check(device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA), "SetRenderState");
    const float decal = kBack - 0.004f;
    draw(quad({{{0.5f, kFloor, decal}, {2.2f, kFloor, decal}, {2.2f, 0.4f, decal}, {0.5f, 0.4f, decal}}},
               0x80FF4020));
    // The HUD: opaque, untested, over everything.
    check(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE), "SetRenderState");
    check(device_->SetVertexShader(kHudFvf), "SetVertexShader");
    hud(40, 650, 1240, 690, 0xFF203040);
    hud(100, 500, 300, 560, 0xFF3070A0);
    check(device_->EndScene(), "EndScene");
  }

  int draws_per_frame() const override { return 10; }

 private:
  static std::vector<RoomVertex> quad(const Corners& corners, D3DCOLOR diffuse) {
    std::vector<RoomVertex> vertices;
    for (int index : {0, 1, 2, 0, 2, 3}) {
      const Point& c = corners[index];
      vertices.push_back({c[0], c[1], c[2], diffuse});
    }
    return vertices;
  }

  // The top, the front (facing the camera) and the three other sides.
  static std::vector<RoomVertex> box_faces(const Box& b) {
    const float y0 = kFloor;
    const float y1 = kFloor + b.height;
    std::vector<RoomVertex> vertices;
    const auto add = [&](const Corners& corners, D3DCOLOR diffuse) {
      const std::vector<RoomVertex> face = quad(corners, diffuse);
      vertices.insert(vertices.end(), face.begin(), face.end());
    };
    add({{{b.x0, y1, b.z0}, {b.x1, y1, b.z0}, {b.x1, y1, b.z1}, {b.x0, y1, b.z1}}}, b.top);
    add({{{b.x0, y0, b.z0}, {b.x1, y0, b.z0}, {b.x1, y1, b.z0}, {b.x0, y1, b.z0}}}, b.front);
    add({{{b.x0, y0, b.z1}, {b.x1, y0, b.z1}, {b.x1, y1, b.z1}, {b.x0, y1, b.z1}}}, b.front);
    add({{{b.x0, y0, b.z0}, {b.x0, y0, b.z1}, {b.x0, y1, b.z1}, {b.x0, y1, b.z0}}}, b.side);
    add({{{b.x1, y0, b.z0}, {b.x1, y0, b.z1}, {b.x1, y1, b.z1}, {b.x1, y1, b.z0}}}, b.side);
    return vertices;
  }

  void draw(const std::vector<RoomVertex>& vertices) {
    check(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, static_cast<UINT>(vertices.size() / 3), vertices.data(),
                                   sizeof(RoomVertex)),
          "DrawPrimitiveUP");
  }

  void hud(float left, float top, float right, float bottom, D3DCOLOR diffuse) {
    const HudVertex vertices[] = {{left, top, 0, 1, diffuse},  {right, top, 0, 1, diffuse},
                                  {right, bottom, 0, 1, diffuse}, {left, top, 0, 1, diffuse},
                                  {right, bottom, 0, 1, diffuse}, {left, bottom, 0, 1, diffuse}};
    check(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices, sizeof(HudVertex)), "DrawPrimitiveUP");
  }

  IDirect3DDevice8* device_;
};

}  // namespace
}  // namespace vorla::demo

int wmain(int argc, wchar_t** argv) {
  using namespace vorla::demo;
  SampleProgram program{"gtao_room", 3, {}, [](IDirect3DDevice8* device, const std::vector<SampleOption>&) {
                          return std::make_unique<Room>(device);
                        }};
  program.width = kWidth;
  program.height = kHeight;
  return run_sample(std::move(program), argc, argv);
}
