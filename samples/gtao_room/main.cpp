// gtao_room: a 64x64 room drawn as the game draws its world, for ambient
// occlusion: after a full depth clear, four opaque fixed-function draws
// under one perspective camera (floor, back wall, side wall, a block on the
// floor) and a blended decal on the back wall that tests depth without
// writing it. Every frame is the same picture (see
// samples/common/sample_main.h for the command line).

#include <d3d8.h>

#include <array>

#include "samples/common/failure.h"
#include "samples/common/sample_main.h"

namespace vorla::demo {
namespace {

struct RoomVertex {
  float x, y, z;
  D3DCOLOR diffuse;
};
constexpr DWORD kRoomFvf = D3DFVF_XYZ | D3DFVF_DIFFUSE;

using Corners = std::array<std::array<float, 3>, 4>;

class Room : public SampleScene {
 public:
  explicit Room(IDirect3DDevice8* device) : device_(device) {
    // 90 degrees, square, depth 1 to 100; the camera at the origin.
    const float q = 100.0f / 99.0f;
    const D3DMATRIX projection = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, q, 1, 0, 0, -q, 0};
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
    check(device_->SetVertexShader(kRoomFvf), "SetVertexShader");
  }

  void render(int) override {
    check(device_->BeginScene(), "BeginScene");
    check(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF304050, 1.0f, 0), "Clear");
    check(device_->SetRenderState(D3DRS_ZWRITEENABLE, TRUE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESSEQUAL), "SetRenderState");
    check(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE), "SetRenderState");
    quad({{{-6, -1, 1}, {6, -1, 1}, {6, -1, 4}, {-6, -1, 4}}}, 0xFFC8C8C8);      // floor
    quad({{{-6, -1, 4}, {6, -1, 4}, {6, 5, 4}, {-6, 5, 4}}}, 0xFFE0E0E0);        // back wall
    quad({{{-2, -1, 1}, {-2, -1, 4}, {-2, 5, 4}, {-2, 5, 1}}}, 0xFFB0C0E0);      // side wall
    quad({{{0.5f, -1, 2.5f}, {1.5f, -1, 2.5f}, {1.5f, 0, 2.5f}, {0.5f, 0, 2.5f}}}, 0xFFE0C080);  // block
    // The decal over the back wall where it meets the floor, a hair in front
    // of the wall so that its depth test passes on every pixel.
    check(device_->SetRenderState(D3DRS_ZWRITEENABLE, FALSE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE), "SetRenderState");
    check(device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA), "SetRenderState");
    check(device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA), "SetRenderState");
    quad({{{-1, -1, 3.998f}, {3, -1, 3.998f}, {3, 1, 3.998f}, {-1, 1, 3.998f}}}, 0x80FF4020);
    check(device_->EndScene(), "EndScene");
  }

  int draws_per_frame() const override { return 5; }

 private:
  void quad(const Corners& corners, D3DCOLOR diffuse) {
    RoomVertex vertices[6];
    int at = 0;
    for (int index : {0, 1, 2, 0, 2, 3}) {
      const auto& c = corners[index];
      vertices[at++] = {c[0], c[1], c[2], diffuse};
    }
    check(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices, sizeof(RoomVertex)), "DrawPrimitiveUP");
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
  program.width = 64;
  program.height = 64;
  return run_sample(std::move(program), argc, argv);
}
