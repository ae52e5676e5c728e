// The player's settings on the Vulkan road, from the key in VORLA.ini to
// where each one acts: the device is made through the startup factory as
// the game makes it, and each case looks at the effect itself (the
// presenter's limiter, the samplers the renderer creates), so a value lost
// anywhere between the key and its consumer fails here.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/d3d8vk/device/device_fixture.h"
#include "tests/vk/reference_scenes.h"

namespace vorla::vk {
namespace {

using testing::Com;
using testing::occurrences;
using testing::reference::D3dVertex;
using testing::reference::kSceneFvf;

constexpr UINT kFrameSize = 16;

class DeviceSettingsTest : public testing::PrimitiveDeviceTest {
 protected:
  void create_device(const std::string& sections) {
    ASSERT_NO_FATAL_FAILURE(write_settings(sections, "", 3));
    log_start_ = log().size();
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, kFrameSize, kFrameSize));
  }
  // The log since the device was made: each row of a case adds to one file.
  std::string device_log() const { return log().substr(log_start_); }

  void present_frames(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK);
      ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
    }
  }

  Com<IDirect3DDevice8> device;

 private:
  std::size_t log_start_ = 0;
};

// The frame limit is the presenter's: it arms its limiter with the key's
// rate when the device is made, and a Reset keeps the pace.
TEST_F(DeviceSettingsTest, TheFrameLimitArmsThePresentersLimiterAtItsRate) {
  struct Row {
    const char* vulkan;   // keys of [Vulkan]
    const char* limiter;  // the limiter's line, or none
  };
  const Row rows[] = {
      {"VSync=Off\r\nFPSLimit=20\r\n", "VORLA frame limiter: rate=20/1 Hz"},
      {"VSync=On\r\nFPSLimit=144\r\n", "VORLA frame limiter: rate=144/1 Hz"},
      {"VSync=Off\r\n", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vulkan);
    ASSERT_NO_FATAL_FAILURE(create_device(row.vulkan));
    ASSERT_NO_FATAL_FAILURE(present_frames(2));
    if (row.limiter == nullptr) {
      EXPECT_EQ(occurrences(device_log(), "VORLA frame limiter"), 0u) << device_log();
    } else {
      EXPECT_EQ(occurrences(device_log(), row.limiter), 1u) << device_log();
      EXPECT_EQ(occurrences(device_log(), "VORLA frame limiter wait failed"), 0u) << device_log();
    }
    D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
    p.BackBufferWidth = kFrameSize;
    p.BackBufferHeight = kFrameSize;
    ASSERT_EQ(device->Reset(&p), D3D_OK) << device_log();
    ASSERT_NO_FATAL_FAILURE(present_frames(2));
    EXPECT_EQ(occurrences(device_log(), "VORLA frame limiter wait failed"), 0u) << device_log();
    device.reset();
  }
}

// The anisotropy each sampler the renderer created has, by its filters.
struct SamplerLine {
  unsigned min = 0, mag = 0, mip = 0;
  double anisotropy = 0.0;
};

std::vector<SamplerLine> created_samplers(const std::string& log) {
  static const std::regex line(R"(sampler create: address=\d+,\d+ min=(\d+) mag=(\d+) mip=(\d+) .* anisotropy=([0-9.]+))");
  std::vector<SamplerLine> found;
  for (std::sregex_iterator at(log.begin(), log.end(), line), end; at != end; ++at) {
    found.push_back({static_cast<unsigned>(std::stoul((*at)[1])), static_cast<unsigned>(std::stoul((*at)[2])),
                     static_cast<unsigned>(std::stoul((*at)[3])), std::stod((*at)[4])});
  }
  return found;
}

// The device's maximum as the renderer reported it when its session began.
double device_maximum_anisotropy(const std::string& log) {
  std::smatch match;
  static const std::regex line(R"(Vulkan anisotropic filtering: .* maximum=([0-9.]+))");
  return std::regex_search(log, match, line) ? std::stod(match[1]) : 0.0;
}

class DeviceAnisotropyTest : public DeviceSettingsTest {
 protected:
  // A 4x4 texture with its whole chain of three levels, all white.
  void make_mipmapped_texture() {
    IDirect3DTexture8* created = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created), D3D_OK);
    texture.reset(created);
    ASSERT_EQ(texture->GetLevelCount(), 3u);
    for (UINT level = 0; level < texture->GetLevelCount(); ++level) {
      D3DLOCKED_RECT locked{};
      ASSERT_EQ(texture->LockRect(level, &locked, nullptr, 0), D3D_OK);
      const UINT side = 4u >> level;
      for (UINT y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch);
        for (UINT x = 0; x < side; ++x) row[x] = 0xFFFFFFFFu;
      }
      ASSERT_EQ(texture->UnlockRect(level), D3D_OK);
    }
  }

  // One textured draw with stage 0's filters as given.
  void draw_with_filters(DWORD min, DWORD mag, DWORD mip, DWORD max_anisotropy = 1) {
    ASSERT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
    ASSERT_EQ(device->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE), D3D_OK);
    ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MINFILTER, min), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MAGFILTER, mag), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MIPFILTER, mip), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(0, D3DTSS_MAXANISOTROPY, max_anisotropy), D3D_OK);
    ASSERT_EQ(device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE), D3D_OK);
    const float s = static_cast<float>(kFrameSize);
    const D3dVertex quad[6] = {{0, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 0}, {s, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 0},
                               {0, s, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 1}, {s, 0, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 0},
                               {s, s, 0.5f, 1, 0xFFFFFFFFu, 0, 1, 1}, {0, s, 0.5f, 1, 0xFFFFFFFFu, 0, 0, 1}};
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->SetVertexShader(kSceneFvf), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, quad, sizeof(D3dVertex)), D3D_OK) << device_log();
    ASSERT_EQ(device->EndScene(), D3D_OK);
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << device_log();
  }

  // Present returns while the frame still runs on the worker (its answer
  // comes with the next one): once the device is gone every draw has run
  // and the log holds each sampler they made.
  void release_device() {
    texture.reset();
    device.reset();
  }

  // The anisotropy of the one sampler created with these filters (D3D
  // numbering: 1 point, 2 linear, 3 anisotropic; mip 0 none).
  double sampler_anisotropy(unsigned min, unsigned mag, unsigned mip) {
    double anisotropy = -1.0;
    unsigned matches = 0;
    for (const SamplerLine& sampler : created_samplers(device_log())) {
      if (sampler.min == min && sampler.mag == mag && sampler.mip == mip) {
        anisotropy = sampler.anisotropy;
        ++matches;
      }
    }
    EXPECT_EQ(matches, 1u) << device_log();
    return anisotropy;
  }

  Com<IDirect3DTexture8> texture;
};

// With the setting on, trilinear sampling of a mipmapped image becomes
// anisotropic at the device's maximum while bilinear sampling keeps 1; off,
// both keep 1. The game's own anisotropic filter gets the device's maximum
// either way: with its render profile the device asks for the maximum, as
// the system device's road does.
TEST_F(DeviceAnisotropyTest, TheSettingReachesTheSamplersTheRendererCreates) {
  struct Row {
    const char* visuals;  // keys of [Visuals]
    int override_flag;    // the renderer's line
    bool trilinear_at_maximum;
  };
  const Row rows[] = {
      {"AnisotropicFiltering=1\r\n", 1, true},
      {"AnisotropicFiltering=0\r\n", 0, false},
      {"", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.visuals);
    ASSERT_NO_FATAL_FAILURE(create_device(std::string("[Visuals]\r\n") + row.visuals));
    const std::string created = device_log();
    EXPECT_EQ(occurrences(created, "Vulkan anisotropic filtering: session="), 1u) << created;
    EXPECT_EQ(occurrences(created, " override=" + std::to_string(row.override_flag) + " native_request_maximum=1"),
              1u)
        << created;
    const double maximum = device_maximum_anisotropy(created);
    ASSERT_GT(maximum, 1.0) << "the driver offers no anisotropic filtering: " << created;

    ASSERT_NO_FATAL_FAILURE(make_mipmapped_texture());
    ASSERT_NO_FATAL_FAILURE(draw_with_filters(D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_LINEAR));
    ASSERT_NO_FATAL_FAILURE(draw_with_filters(D3DTEXF_LINEAR, D3DTEXF_LINEAR, D3DTEXF_POINT));
    ASSERT_NO_FATAL_FAILURE(draw_with_filters(D3DTEXF_ANISOTROPIC, D3DTEXF_LINEAR, D3DTEXF_LINEAR, 2));
    release_device();
    EXPECT_EQ(sampler_anisotropy(2, 2, 2), row.trilinear_at_maximum ? maximum : 1.0);
    EXPECT_EQ(sampler_anisotropy(2, 2, 1), 1.0);
    EXPECT_EQ(sampler_anisotropy(3, 2, 2), maximum);
  }
}

// Without the game's render profile the device does not ask for the
// maximum: the game's own anisotropic filter keeps the stage's anisotropy.
TEST_F(DeviceAnisotropyTest, WithoutTheProfileTheGamesAnisotropyIsTheStages) {
  journal->available = false;
  ASSERT_NO_FATAL_FAILURE(create_device("[Visuals]\r\nAnisotropicFiltering=0\r\n"));
  EXPECT_EQ(occurrences(device_log(), " override=0 native_request_maximum=0"), 1u) << device_log();
  ASSERT_GT(device_maximum_anisotropy(device_log()), 2.0) << device_log();
  ASSERT_NO_FATAL_FAILURE(make_mipmapped_texture());
  ASSERT_NO_FATAL_FAILURE(draw_with_filters(D3DTEXF_ANISOTROPIC, D3DTEXF_LINEAR, D3DTEXF_LINEAR, 2));
  release_device();
  EXPECT_EQ(sampler_anisotropy(3, 2, 2), 2.0);
}

}  // namespace
}  // namespace vorla::vk
