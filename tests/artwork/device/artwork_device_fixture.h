#pragma once
// The artwork on the Vulkan device (lavapipe): a pack written by the test
// with PNGs it encodes, the game's 1024 x 512 artwork textures with their
// registered names, the game's menu quad, a forwarding device that fails
// one chosen call, and the back buffer read back.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/interfaces/forwarding.h"
#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/support/scratch.h"

namespace vorla::artwork::testing {

using vorla::testing::Com;

// 0xAARRGGBB of pixel (x, y).
using PixelRule = std::function<uint32_t(uint32_t x, uint32_t y)>;

// The bytes of a PNG of `width` x `height` with straight alpha.
std::string encode_png(uint32_t width, uint32_t height, const PixelRule& pixel);

// One asset of a test pack.
struct PackAsset {
  std::string name;
  std::string source;  // canonical game texture path
  std::string png;
  uint32_t width = 64;  // what the manifest declares
  uint32_t height = 18;
  bool loading = false;
  bool text = false;  // one baked run: "Two" in the brand face
};

// The replacement the tests use: 64 x 18, its outer eighths blue (left)
// and red (right) around green.
std::string banded_png(uint32_t width = 64, uint32_t height = 18);

// The game's menu vertex: position, diffuse, one texture coordinate.
struct MenuVertex {
  float x, y, z;
  uint32_t color;
  float u, v;
};
inline constexpr uint32_t kMenuFvf = D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// The game's failing-call stand-in: forwards to the real device, except
// that the chosen slot answers D3DERR_INVALIDCALL from its `skip`-th call
// on (counting from 0), and records the viewports and projections set.
class FaultDevice final : public ForwardingDevice8<FaultDevice> {
 public:
  explicit FaultDevice(IDirect3DDevice8* inner) : ForwardingDevice8(inner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return inner_->QueryInterface(iid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT8* viewport) override {
    if (viewport) viewports.push_back(*viewport);
    return should_fail(Device8Slot::SetViewport) ? D3DERR_INVALIDCALL : inner_->SetViewport(viewport);
  }

  void fail(Device8Slot slot, int skip = 0) {
    failing_ = slot;
    armed_ = true;
    skip_ = skip;
  }
  HRESULT STDMETHODCALLTYPE SetTransform(D3DTRANSFORMSTATETYPE kind, const D3DMATRIX* matrix) override {
    if (matrix && kind == D3DTS_PROJECTION) projections.push_back(*matrix);
    return should_fail(Device8Slot::SetTransform) ? D3DERR_INVALIDCALL : inner_->SetTransform(kind, matrix);
  }

  void heal() { armed_ = false; }
  IDirect3DDevice8* device() { return platform_interface(this); }

  std::vector<D3DVIEWPORT8> viewports;
  std::vector<D3DMATRIX> projections;

 private:
  friend ForwardingDevice8;
  template <typename Call>
  decltype(auto) forward(Device8Slot slot, Call&& call) {
    if constexpr (std::is_same_v<std::invoke_result_t<Call>, HRESULT>) {
      if (should_fail(slot)) return HRESULT{D3DERR_INVALIDCALL};
    }
    return call();
  }
  bool should_fail(Device8Slot slot) { return armed_ && slot == failing_ && skip_-- <= 0; }
  Device8Slot failing_{};
  bool armed_ = false;
  int skip_ = 0;
};

// Stage 0 as the game draws its textured quads: texture times diffuse in
// colour and alpha.
void set_modulated_stage(IDirect3DDevice8* device);

// Back buffer 0 as 0xAARRGGBB pixels, row by row, alpha opaque (any
// device: the copy goes through an image surface); `log` explains a failure.
std::vector<uint32_t> read_back_buffer(IDirect3DDevice8* device, uint32_t& width, uint32_t& height,
                                       const std::string& log = "");

class ArtworkDeviceTest : public vk::testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the pack beside the runtime (where the tests point it).
  void write_pack(const std::vector<PackAsset>& assets);

  // A managed 1024 x 512 texture of one colour, registered as `source`.
  Com<IDirect3DTexture8> game_artwork(IDirect3DDevice8* device, const std::string& source,
                                      uint32_t color = 0xFFFF00FF);
  // The state the game draws its artwork with: the texture modulated by
  // the diffuse colour, no blending, the menu projection.
  void set_menu_state(IDirect3DDevice8* device, IDirect3DTexture8* texture);
  // The full-screen artwork quad at the menu projection, indexed, with the
  // four colours given.
  HRESULT draw_menu_quad(IDirect3DDevice8* device, const uint32_t (&colors)[4]);
  std::vector<MenuVertex> menu_quad(const uint32_t (&colors)[4]) const;

  std::vector<uint32_t> back_buffer(IDirect3DDevice8* device, uint32_t& width, uint32_t& height) {
    return read_back_buffer(device, width, height, log());
  }

  size_t count(const std::string& line) const { return vk::testing::occurrences(log(), line); }

  vorla::testing::ScratchFolder pack_folder_;
  bool com_ = false;
};

// A perspective projection of the game's kind with the given terms.
D3DMATRIX scene_projection(float m11, float m22, float m33, float m43);

// The largest difference in any colour channel of two frames, and how many
// pixels differ by more than `loose` in some channel; on a mismatch the
// frames and their difference (x4) are written beside the test program.
struct FrameDifference {
  int largest = 0;
  size_t beyond_loose = 0;
};
FrameDifference compare_frames(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& theirs,
                               uint32_t width, uint32_t height, int loose, const std::string& stem);

// Whether two colours are within `tolerance` in every colour channel.
bool near_color(uint32_t actual, uint32_t expected, int tolerance = 6);

}  // namespace vorla::artwork::testing
