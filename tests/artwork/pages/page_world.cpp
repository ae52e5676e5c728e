#include "tests/artwork/pages/page_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "runtime/artwork/pages/comic_hooks_testing.h"
#include "runtime/fixes/game_word.h"
#include "tests/artwork/pages/hit_test_bytes.h"
#include "tests/support/fixtures/pe_image.h"

namespace vorla::artwork::test {
namespace {

using vorla::testing::MappedImage;
using vorla::testing::PeFormat;
using vorla::testing::PeImageBuilder;

constexpr char kVideoInterfaceExport[] = "?getVideoInterface@X_ModeBase@@QBEPAVX_VideoInterface@@XZ";

constexpr uint32_t kExecutableSize = 0x4000;
constexpr uint32_t kCode = 0x2000;
// The three routines must stay inside the 0x1000 bytes of .text at kCode and must not overlap:
// they land at 0x2100, 0x2600 and 0x2C00, below kReadOnly.
constexpr uint32_t kHitTest = kCode + 0x100;
constexpr uint32_t kSecondHitTest = kCode + 0x600;
constexpr uint32_t kRenderEntry = kCode + 0xC00;
constexpr uint32_t kReadOnly = 0x3000;
constexpr uint32_t kModesSize = 0x2000;
constexpr uint32_t kVideoInterface = 0x1800;
constexpr uint32_t kEngineSize = 0x36000;
// An image must reach past its highest stub: kTexcoordB plus a 12-byte stub ends at 0x1766C, and
// kUnlockHolder in the engine at 0x3482C.
constexpr uint32_t kDriverSize = 0x18000;

// Where the engine and driver keep the routines the measurement calls.
constexpr uint32_t kGeometryHolder = 0x6C40;
constexpr uint32_t kMaterialStep1 = 0x69F0;
constexpr uint32_t kMaterialStep2 = 0x1070;
constexpr uint32_t kMaterialStep3 = 0x1D380;
constexpr uint32_t kUpdateWorld = 0x3A40;
constexpr uint32_t kLockHolder = 0x34800;
constexpr uint32_t kUnlockHolder = 0x34820;
constexpr uint32_t kPositionA = 0x5EB0;
constexpr uint32_t kTexcoordA = 0x5F90;
constexpr uint32_t kPositionB = 0x17510;
constexpr uint32_t kTexcoordB = 0x17660;

constexpr float kPageFieldOfView = 1.5707964f;  // 90 degrees: fx = 1, fy = 4/3
// 70 degrees, unlike the page camera's 90, so a result computed with the wrong camera comes out
// different.
constexpr float kMenuFieldOfView = 1.2217306f;

EngineLog g_engine;
PageScene* g_scene = nullptr;
uint8_t* g_material = nullptr;
// Empty means that no boundary is installed; boundary_stand_in then reports failure.
std::optional<uintptr_t> g_render_entry;
uint32_t (*g_callback)(void*, ComicRenderEntry) = nullptr;

void* holder_stand_in(void*, uint32_t) {
  ++g_engine.holder_calls;
  return g_scene->holder;
}
void* material_first(void*, uint32_t) { return g_material; }
void* material_second(void*) { return g_material; }
void* material_third(void*, uint32_t) { return g_material; }
// The engine brings the node's matrix up to date: only then is the page
// in front of the camera.
void* update_stand_in(void* object) {
  ++g_engine.updates;
  auto* bytes = static_cast<uint8_t*>(object);
  // Offset 104 + 44 is the last of the twelve floats that reset_scene's frame writes, the z
  // position. It moves from -5 to 2 for the page node alone; another object just gets its flag
  // set.
  if (bytes == g_scene->node) put_float(bytes, 104 + 44, 2.0f);
  bytes[236] |= 0x20;
  return nullptr;
}
void* lock_stand_in(void*) {
  ++g_engine.locks;
  return nullptr;
}
void* unlock_stand_in(void*) {
  ++g_engine.unlocks;
  return nullptr;
}
// Volatile keeps the compiler from seeing a constant bad address, so the write in
// position_stand_in is really made and raises an access fault.
volatile uintptr_t g_unmapped = 0x10;
// The fault is checked before the vertex is read, so it strikes in the middle of a measurement,
// after the lower indices were served. The default fault_at_vertex of -1 matches no vertex of the
// quad.
void position_stand_in(void*, float* out, uint32_t index) {
  if (static_cast<int>(index) == g_engine.fault_at_vertex) *reinterpret_cast<volatile int*>(g_unmapped) = 1;
  const PageVertex& vertex = g_engine.vertices.at(index);
  out[0] = vertex.x;
  out[1] = vertex.y;
  out[2] = vertex.z;
}
void texcoord_stand_in(void*, float* out, uint32_t index, uint32_t) {
  const PageVertex& vertex = g_engine.vertices.at(index);
  out[0] = vertex.u;
  out[1] = vertex.v;
}

// mov rax, target; jmp rax
std::vector<uint8_t> jump_stub(const void* target) {
  // Twelve bytes: two of opcode, the address with its lowest byte first, and two for the jump. A
  // target of 0x00007FF612345678 is stored as 78 56 34 12 F6 7F 00 00. Jumping instead of calling
  // leaves the arguments and return address as the caller set them, and rax carries no argument in
  // the x64 Windows convention.
  std::vector<uint8_t> stub{0x48, 0xB8};
  const auto address = reinterpret_cast<uint64_t>(target);
  for (int i = 0; i < 8; ++i) stub.push_back(static_cast<uint8_t>(address >> (8 * i)));
  stub.insert(stub.end(), {0xFF, 0xE0});
  return stub;
}

bool boundary_stand_in(ComicRenderEntry& routine, void*& slot) {
  if (!g_render_entry) return false;
  routine = reinterpret_cast<ComicRenderEntry>(*g_render_entry);
  slot = &g_render_entry;
  return true;
}
// Keeps the callback without calling it; a test fetches it through registered_callback and drives
// it itself.
bool callback_stand_in(uint32_t (*callback)(void*, ComicRenderEntry)) {
  g_callback = callback;
  return true;
}

}  // namespace

EngineLog& engine_log() { return g_engine; }

// The corners go round from the lower left, with v falling from 1 at y = -0.5 to 0 at y = 0.5.
// With fx = 1 and fy = 4/3 at distance 2, x reaches 1/2 and y 1/3 of the half screen, so on 640 x
// 480 the page covers 320 x 160 pixels.
std::vector<PageVertex> page_quad() {
  return {{-1, -0.5f, 0, 0, 1}, {1, -0.5f, 0, 1, 1}, {1, 0.5f, 0, 1, 0}, {-1, 0.5f, 0, 0, 0}};
}

GameArena::GameArena() : memory_(0x10000) {}

// Sizes are rounded up to 16 so that blocks stay aligned: 0x48 takes 80 bytes, 0x1B0 stays 432.
// The block is zeroed here because clear leaves old contents behind, and fields a scene does not
// set must read as zero.
uint8_t* GameArena::allocate(size_t size) {
  uint8_t* at = memory_.data() + used_;
  used_ += (size + 15) & ~size_t{15};
  EXPECT_LE(used_, memory_.size());
  std::memset(at, 0, size);
  return at;
}

// Rewinds the offset without freeing memory, so pointers handed out earlier now alias the next
// allocations.
void GameArena::clear() { used_ = 0; }

// An early return leaves ok_ false, so a test checks ok() before using the world. The modes image
// comes first because the executable's import slot holds an address inside it.
PageWorld::PageWorld(const WorldOptions& options) {
  g_engine = {};
  g_engine.vertices = page_quad();
  g_callback = nullptr;
  g_scene = &scene_;
  if (!arena_.ok()) return;

  PeImageBuilder modes(PeFormat::Native, kModesSize);
  modes_ = std::make_unique<MappedImage>(modes.bytes(), reinterpret_cast<const void*>(&map_comic_control_point));
  if (!modes_->ok()) return;
  const ModuleHandle modes_module = process_.add_module(L"X_ModesMFC.dll", *modes_);
  process_.add_export(modes_module, kVideoInterfaceExport, modes_->base() + kVideoInterface);

  build_executable(options);
  if (!executable_->ok()) return;
  const ModuleHandle executable = process_.add_module(L"maxpayne2.exe", *executable_);
  process_.set_process_image(executable);
  // The address is that of the mapped image, so it can be taken once build_executable has
  // succeeded.
  if (options.boundary) g_render_entry = executable_->address_of(kRenderEntry);
  else g_render_entry.reset();
  set_comic_render_boundary_for_testing({boundary_stand_in, callback_stand_in});

  PeImageBuilder driver(PeFormat::Native, kDriverSize);
  driver.put(kPositionA, jump_stub(reinterpret_cast<const void*>(&position_stand_in)))
      .put(kTexcoordA, jump_stub(reinterpret_cast<const void*>(&texcoord_stand_in)))
      .put(kPositionB, jump_stub(reinterpret_cast<const void*>(&position_stand_in)))
      .put(kTexcoordB, jump_stub(reinterpret_cast<const void*>(&texcoord_stand_in)));
  driver_ = std::make_unique<MappedImage>(driver.bytes(), reinterpret_cast<const void*>(&map_comic_control_point));
  PeImageBuilder engine(PeFormat::Native, kEngineSize);
  engine.put(kGeometryHolder, jump_stub(reinterpret_cast<const void*>(&holder_stand_in)))
      .put(kMaterialStep1, jump_stub(reinterpret_cast<const void*>(&material_first)))
      .put(kMaterialStep2, jump_stub(reinterpret_cast<const void*>(&material_second)))
      .put(kMaterialStep3, jump_stub(reinterpret_cast<const void*>(&material_third)))
      .put(kUpdateWorld, jump_stub(reinterpret_cast<const void*>(&update_stand_in)))
      .put(kLockHolder, jump_stub(reinterpret_cast<const void*>(&lock_stand_in)))
      .put(kUnlockHolder, jump_stub(reinterpret_cast<const void*>(&unlock_stand_in)));
  engine_ = std::make_unique<MappedImage>(engine.bytes(), reinterpret_cast<const void*>(&map_comic_control_point));
  if (!driver_->ok() || !engine_->ok()) return;
  process_.add_module(L"e2_d3d8_driver_mfc.dll", *driver_);
  if (options.engine_loaded) load_engine();
  if (options.accept_digests) accept_digests();
  ok_ = true;
}

PageWorld::~PageWorld() {
  set_comic_render_boundary_for_testing({});
  g_scene = nullptr;
}

void PageWorld::build_executable(const WorldOptions& options) {
  PeImageBuilder builder(PeFormat::Native, kExecutableSize);
  // The flags are the PE section bits: code, executable and readable for .text, initialized data
  // and readable for .rdata.
  builder.add_section(".text", kCode, 0x1000, 0x60000020).add_section(".rdata", kReadOnly, 0x1000, 0x40000040);
  builder.put(kHitTest, hit_test_bytes());
  if (options.second_signature) builder.put(kSecondHitTest, hit_test_bytes());
  // The menu mode's render entry: push ecx; push esi; push edi; mov edi, [slot].
  builder.put(kRenderEntry, {0x51, 0x56, 0x57, 0x8B, 0x3D, 0, 0, 0, 0});
  // Without the import, a differently named one takes its place, so the import table still exists
  // but lacks the video interface.
  const std::string imported = options.import ? kVideoInterfaceExport : "?other@X_ModeBase@@QBEXXZ";
  builder.add_import("X_ModesMFC.dll", {{imported, 0, reinterpret_cast<uint64_t>(modes_->base() + kVideoInterface)}});
  const uint32_t slot = builder.import_slot_rva(0, 0);
  executable_ = std::make_unique<MappedImage>(builder.bytes(), reinterpret_cast<const void*>(&map_comic_control_point));
  if (!executable_->ok()) return;
  std::vector<uint8_t> operand(4);
  // The operand is an absolute address, known only after mapping, so it is patched into the image
  // here. It starts at byte 5, after three one-byte pushes and the two bytes 8B 3D. A wrong
  // operand names the address 4 bytes past the real slot.
  fixes::write_game_word(operand.data(), word_of(executable_->base() + slot) + (options.wrong_operand ? 4 : 0));
  executable_->write(kRenderEntry + 5, operand);
}

uint8_t* PageWorld::hit_test_site() const { return executable_->base() + kHitTest; }

// Copies the six bytes as they stand in the mapped image now, so a test can compare them before
// and after the hit test is changed.
std::vector<uint8_t> PageWorld::site_bytes() const { return {hit_test_site(), hit_test_site() + 6}; }

void PageWorld::load_engine() { process_.add_module(L"e2mfc.dll", *engine_); }

void PageWorld::accept_digests() {
  process_.accept_build(process_.module(L"e2mfc.dll"), GameModuleKind::EngineCore, "fixture");
  process_.accept_build(process_.module(L"e2_d3d8_driver_mfc.dll"), GameModuleKind::Direct3DDriver, "fixture");
}

uint32_t (*PageWorld::registered_callback())(void*, ComicRenderEntry) { return g_callback; }

IDirect3DTexture8* PageWorld::texture(UINT width, UINT height) {
  // Width goes in the high half and height in the low half, so 512 x 256 gives 0x0000020000000100
  // and differs from 256 x 512.
  const uint64_t key = (uint64_t{width} << 32) | height;
  for (const auto& [size, texture] : textures_)
    if (size == key) return texture.get();
  // The window and device are made on the first request, so a world that needs no texture never
  // opens them.
  if (!device_) {
    direct3d_ = std::make_unique<vorla::testing::SystemDirect3D>();
    window_ = std::make_unique<vorla::testing::TestWindow>(L"comic pages", 64, 64);
    if (!direct3d_->factory() || FAILED(direct3d_->create_device(window_->get(), {64, 64}, device_))) {
      ADD_FAILURE() << "Wine's Direct3D 8 cannot create a device";
      return nullptr;
    }
  }
  IDirect3DTexture8* created = nullptr;
  if (FAILED(device_->CreateTexture(width, height, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &created))) {
    ADD_FAILURE() << "no texture of " << width << " x " << height;
    return nullptr;
  }
  textures_.emplace_back(key, vorla::testing::Com<IDirect3DTexture8>(created));
  EXPECT_TRUE(fixes::game_word_of(created).has_value())
      << "Wine placed the device texture above 4 GiB, where the game's 4-byte fields cannot hold it";
  return created;
}

// Earlier scene pointers go stale here, since the arena is rewound. The call needs a mapped driver
// for its getter addresses, and it leaves the counters in g_engine as they are.
void PageWorld::reset_scene(IDirect3DTexture8* page_texture) {
  arena_.clear();
  PageScene& s = scene_;
  // Writes identity axes and a position at (0, 0, z) from offset 104, then the flag 0x20 in byte
  // 236 that update_stand_in sets as well.
  const auto frame = [](uint8_t* object, float z, bool current) {
    const float axes[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, z};
    std::memcpy(object + 104, axes, sizeof axes);
    object[236] = current ? 0x20 : 0;
  };
  s.camera = arena_.allocate(0x200);
  frame(s.camera, 0, true);
  put_float(s.camera, 284, kPageFieldOfView);
  put_float(s.camera, 468, 640);
  put_float(s.camera, 476, 480);
  put_float(s.camera, 480, 0.5f);
  put_float(s.camera, 484, 100);
  // Behind the camera until the engine brings its matrix up to date.
  s.node = arena_.allocate(0x100);
  frame(s.node, -5, false);
  s.pages_list = arena_.allocate(8);
  for (size_t i = 0; i < s.pages.size(); ++i) {
    s.pages[i] = arena_.allocate(0x80);
    // Both pages share one node, so a single matrix update serves the two of them.
    put_word(s.pages[i], 123, word_of(s.node));
    put_word(s.pages_list, static_cast<uint32_t>(4 * i), word_of(s.pages[i]));
  }
  s.source = arena_.allocate(0x10);
  uint8_t* table = arena_.allocate(4 * 40);
  put_word(table, 4 * 28, word_of(driver_->base() + kPositionA));
  put_word(table, 4 * 37, word_of(driver_->base() + kTexcoordA));
  put_word(s.source, 0, word_of(table));
  // The count is taken now; a test that changes the number of vertices in the log has to reset the
  // scene afterwards.
  put_word(s.source, 4, static_cast<uint32_t>(g_engine.vertices.size()));
  s.holder = arena_.allocate(0x40);
  put_word(s.holder, 28, word_of(s.source));
  s.texture_holder = arena_.allocate(0x40);
  IDirect3DTexture8* page = page_texture ? page_texture : texture(512, 256);
  put_word(s.texture_holder, 48, word_of(page));
  // The texture is reached in steps: material word 4 gives the texture holder, whose word 48 gives
  // the texture.
  g_material = arena_.allocate(0x10);
  put_word(g_material, 4, word_of(s.texture_holder));

  uint8_t* page_owner = arena_.allocate(0x48);
  put_word(page_owner, 68, word_of(s.camera));
  // A sprite leads to its camera through its owner: word 244 of the sprite, then word 68 of the
  // owner. This is what sets page sprites apart from menu ones.
  const auto sprite = [&](uint8_t* owner, float x, float y, float width, float height, uint32_t kind) {
    uint8_t* object = arena_.allocate(0x1B0);
    put_word(object, 244, word_of(owner));
    put_float(object, 416, x);
    put_float(object, 420, y);
    put_float(object, 348, width);
    put_float(object, 352, height);
    put_word(object, 376, kind);
    return object;
  };
  // A text shares the owner field with a sprite but keeps its rectangle in four consecutive floats
  // from 400, which end exactly at the object's 0x1A0 bytes.
  const auto text = [&](uint8_t* owner, float x, float y, float width, float height) {
    uint8_t* object = arena_.allocate(0x1A0);
    put_word(object, 244, word_of(owner));
    put_float(object, 400, x);
    put_float(object, 404, y);
    put_float(object, 408, width);
    put_float(object, 412, height);
    return object;
  };
  s.controls = {sprite(page_owner, 100, 400, 80, 30, 2), sprite(page_owner, 280, 400, 80, 30, 2),
                sprite(page_owner, 460, 410, 80, 30, 2)};
  s.controls_list = arena_.allocate(4 * 17);
  for (size_t i = 0; i < s.controls.size(); ++i)
    put_word(s.controls_list, static_cast<uint32_t>(4 * i), word_of(s.controls[i]));
  s.background = sprite(page_owner, 0, 400, 640, 80, 0);
  s.wide_sprite = sprite(page_owner, 0, 0, 640, 40, 0);
  s.page_text = text(page_owner, 400, 100, 80, 20);

  s.mode = arena_.allocate(0x140);
  put_word(s.mode, 166, word_of(s.controls_list));
  // The list is a begin and end pair, with the end one past the last entry: 12 bytes for three
  // controls, although the block has room for 17. The pages at 292 and 296 follow the same form.
  put_word(s.mode, 170, word_of(s.controls_list + 4 * s.controls.size()));
  put_word(s.mode, 198, 0x5CE0E000);
  put_word(s.mode, 202, word_of(s.camera));
  put_word(s.mode, 206, word_of(s.background));
  put_word(s.mode, 263, word_of(s.wide_sprite));
  put_word(s.mode, 276, 0);
  put_word(s.mode, 292, word_of(s.pages_list));
  put_word(s.mode, 296, word_of(s.pages_list + 4 * s.pages.size()));

  s.menu_camera = arena_.allocate(0x200);
  put_float(s.menu_camera, 284, kMenuFieldOfView);
  put_float(s.menu_camera, 468, 640);
  put_float(s.menu_camera, 476, 480);
  put_float(s.menu_camera, 480, 1);
  put_float(s.menu_camera, 484, 5);
  uint8_t* menu_owner = arena_.allocate(0x48);
  put_word(menu_owner, 68, word_of(s.menu_camera));
  // The menu sprite and text have the same rectangle, so they differ in field layout and not in
  // position.
  s.menu_sprite = sprite(menu_owner, 100, 200, 40, 20, 0);
  s.menu_text = text(menu_owner, 100, 200, 40, 20);
}

}  // namespace vorla::artwork::test
