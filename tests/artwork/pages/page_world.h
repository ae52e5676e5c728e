// A game process for the comic page hooks: the game executable with the
// control hit test, the menu render entry and its import from
// "X_ModesMFC.dll", the engine and driver with x86-64 stand-ins at the
// entry points the page measurement calls, and i686-shaped game objects
// (a comic mode, its page camera, pages, page mesh, controls, the menu
// camera and its sprites) below 4 GiB. Page textures are Wine's own
// Direct3D 8 textures.
#pragma once

#include <windows.h>

#include <d3d8.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "runtime/artwork/pages/comic_hooks.h"
#include "tests/artwork/game_fields.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/low_memory.h"
#include "tests/support/system_direct3d.h"
#include "tests/support/test_window.h"

namespace vorla::artwork::test {

struct WorldOptions {
  bool second_signature = false;  // the hit test stands twice
  bool wrong_operand = false;     // the render entry names another slot
  bool import = true;             // the executable imports the video interface
  bool boundary = true;           // the pacing's comic boundary is installed
  bool accept_digests = true;
  bool engine_loaded = true;
};

struct PageVertex {
  float x, y, z, u, v;
};

// What the engine and driver stand-ins did and will do.
struct EngineLog {
  int holder_calls = 0;
  int updates = 0;
  int locks = 0;
  int unlocks = 0;
  int fault_at_vertex = -1;  // the position getter faults at this index
  std::vector<PageVertex> vertices;
};
EngineLog& engine_log();

// The aspect-2 page quad: 2 x 1 at distance 2 in front of the page camera,
// the texture's whole square on it.
std::vector<PageVertex> page_quad();

// i686-shaped game objects in one low arena.
class GameArena {
 public:
  GameArena();
  bool ok() const { return memory_.ok(); }
  uint8_t* allocate(size_t size);
  void clear();

 private:
  vorla::testing::LowMemory memory_;
  size_t used_ = 0;
};


// One comic mode with two pages, three controls, its controls background
// and wide sprite, and the menu camera with a sprite and a text.
struct PageScene {
  uint8_t* mode;
  uint8_t* camera;
  uint8_t* node;
  std::array<uint8_t*, 2> pages;
  uint8_t* pages_list;
  uint8_t* holder;
  uint8_t* source;
  uint8_t* texture_holder;
  std::array<uint8_t*, 3> controls;
  uint8_t* controls_list;
  uint8_t* background;
  uint8_t* wide_sprite;
  uint8_t* page_text;
  uint8_t* menu_camera;
  uint8_t* menu_sprite;
  uint8_t* menu_text;
};

class PageWorld {
 public:
  explicit PageWorld(const WorldOptions& options = {});
  ~PageWorld();
  bool ok() const { return ok_; }

  vorla::testing::FixtureGameProcess& process() { return process_; }
  uint8_t* hit_test_site() const;
  std::vector<uint8_t> site_bytes() const;
  // Loads the engine stand-in (when the options left it out).
  void load_engine();
  void accept_digests();

  // Builds the scene afresh; the page texture is `texture` (null: the
  // 512 x 256 one).
  void reset_scene(IDirect3DTexture8* texture = nullptr);
  PageScene& scene() { return scene_; }
  // Wine's textures of the sizes the tests use.
  IDirect3DTexture8* texture(UINT width, UINT height);

  // The callback the pacing's boundary stand-in was handed.
  static uint32_t (*registered_callback())(void*, ComicRenderEntry);

 private:
  void build_executable(const WorldOptions& options);
  vorla::testing::FixtureGameProcess process_;
  std::unique_ptr<vorla::testing::MappedImage> executable_, engine_, driver_, modes_;
  GameArena arena_;
  PageScene scene_{};
  std::unique_ptr<vorla::testing::SystemDirect3D> direct3d_;
  std::unique_ptr<vorla::testing::TestWindow> window_;
  vorla::testing::Com<IDirect3DDevice8> device_;
  std::vector<std::pair<uint64_t, vorla::testing::Com<IDirect3DTexture8>>> textures_;
  bool ok_ = false;
};

}  // namespace vorla::artwork::test
