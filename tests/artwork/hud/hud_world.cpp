#include "tests/artwork/hud/hud_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "runtime/fixes/game_word.h"

namespace vorla::artwork::test {
namespace {

// These three are offsets from the start of the engine block, where the constructor plants its
// jumps.
constexpr uint32_t kSpriteFunction = 0xEF20;
constexpr uint32_t kTextUpdate = 0xA840;
constexpr uint32_t kLabelFunction = 0x63F0;
constexpr uint32_t kTextChars = 372, kTextLength = 388, kTextCapacity = 392;
constexpr char kHelpersDigestText[] = "770410FE92095C1E0F768F4E10168C8FC551BC0CF6AEC03F83C21B12C426689E";
constexpr char kModesDigestText[] = "5491F25AA2D6986511C3AF32754108DDE2A0220C0AEB69C8DB16F0F541C26556";

EngineSeen g_seen;

// The engine keeps a text's characters inline below 16 of capacity, else
// behind a pointer.
void copy_text(const void* object, char (&text)[sizeof EngineSeen::text]) {
  // Cleared first, so text that is refused below reads as empty and not as the previous call's.
  text[0] = '\0';
  const uint32_t length = get_word(object, kTextLength);
  const uint32_t capacity = get_word(object, kTextCapacity);
  const void* chars = capacity < 16 ? static_cast<const uint8_t*>(object) + kTextChars
                                    : fixes::game_pointer(get_word(object, kTextChars));
  // A length equal to the array's size is refused too, because the terminator needs the last byte.
  if (!chars || length > capacity || length >= sizeof text) return;
  std::memcpy(text, chars, length);
  text[length] = '\0';
}

void record(void* object, bool text) {
  const uint32_t x = text ? kTextX : kX;
  const uint32_t y = text ? kTextY : kY;
  const uint32_t w = text ? kSizeX : kWidth;
  const uint32_t h = text ? kSizeY : kHeight;
  g_seen.fields = {get_float(object, x), get_float(object, y), get_float(object, w), get_float(object, h)};
  if (text) {
    g_seen.alignment = get_word(object, kAlignment);
    copy_text(object, g_seen.text);
  }
  if (!text) std::memcpy(g_seen.texcoords.data(), static_cast<uint8_t*>(object) + kTexcoords, sizeof g_seen.texcoords);
  // Thrown after the fields are stored, so a test can still see what the failing call received.
  // The flag is cleared first, so the call after it returns normally.
  if (g_seen.throw_next) {
    g_seen.throw_next = false;
    throw std::runtime_error("engine stand-in");
  }
}

uint8_t sprite_stand_in(void* sprite) {
  // Counted before record() runs, because record() may throw and the call should still show.
  ++g_seen.sprite_calls;
  record(sprite, false);
  return g_seen.result;
}

uint8_t text_stand_in(void* text) {
  ++g_seen.text_calls;
  record(text, true);
  return g_seen.result;
}

// Notes the object without reading it, and ignores both result and throw_next.
uint8_t label_stand_in(void* text) {
  ++g_seen.label_calls;
  g_seen.label_object = text;
  return 1;
}

// mov rax, target; jmp rax
void put_jump(uint8_t* at, const void* target) {
  const uint8_t head[] = {0x48, 0xB8};
  std::memcpy(at, head, 2);
  const auto address = reinterpret_cast<uint64_t>(target);
  std::memcpy(at + 2, &address, 8);
  at[10] = 0xFF;
  at[11] = 0xE0;
}

}  // namespace

EngineSeen& engine_seen() { return g_seen; }

// The arena holds a group past its walk limit.
HudWorld::HudWorld()
    : engine_(0x44000), helpers_(0x7000), modes_(0x1B000), driver_(0x1000), arena_(0x140000) {
  g_seen = {};
  // Leaves before ok_ is set at the end, so a test must check for success before it uses the
  // world.
  if (!engine_.ok() || !helpers_.ok() || !modes_.ok() || !driver_.ok() || !arena_.ok()) return;
  for (WorldModule module : {WorldModule::Engine, WorldModule::Helpers, WorldModule::Modes, WorldModule::Driver})
    load(module);

  put_jump(engine_.data() + kSpriteFunction, reinterpret_cast<const void*>(&sprite_stand_in));
  put_jump(engine_.data() + kTextUpdate, reinterpret_cast<const void*>(&text_stand_in));
  put_jump(engine_.data() + kLabelFunction, reinterpret_cast<const void*>(&label_stand_in));
  put_word_at(WorldModule::Engine, kSpriteSlot, address_word(WorldModule::Engine, kSpriteFunction));
  put_word_at(WorldModule::Engine, kTextSlot, address_word(WorldModule::Engine, kTextUpdate));
  // No jump is planted at 0x35520, so this slot holds an address to compare and not one to call.
  put_word_at(WorldModule::Engine, kTextSlot20, address_word(WorldModule::Engine, 0x35520));
  put_word_at(WorldModule::Engine, kTextSlot21, address_word(WorldModule::Engine, kLabelFunction));
  // FF 25 followed by an absolute address is the 32-bit form of an indirect jump. Followed by
  // hand, a thunk slot leads to the thunk, then to the import slot, then to the engine's sprite
  // function.
  helpers_.data()[kThunk] = 0xFF;
  helpers_.data()[kThunk + 1] = 0x25;
  put_word_at(WorldModule::Helpers, kThunk + 2, address_word(WorldModule::Helpers, kImportSlot));
  put_word_at(WorldModule::Helpers, kImportSlot, address_word(WorldModule::Engine, kSpriteFunction));
  for (uint32_t slot : kThunkSlots)
    put_word_at(WorldModule::Helpers, slot, address_word(WorldModule::Helpers, kThunk));
  ok_ = true;
}

const wchar_t* module_name(WorldModule module) {
  switch (module) {
    case WorldModule::Engine: return L"e2mfc.dll";
    case WorldModule::Helpers: return L"X_HelpersMFC.dll";
    case WorldModule::Modes: return L"X_ModesMFC.dll";
    case WorldModule::Driver: return L"e2_d3d8_driver_mfc.dll";
  }
  return L"";
}

// Registers the block without touching its bytes, so a module loaded again after unload() still
// has its slots and thunks.
void HudWorld::load(WorldModule module) {
  const testing::LowMemory& memory = module == WorldModule::Engine    ? engine_
                                     : module == WorldModule::Helpers ? helpers_
                                     : module == WorldModule::Modes   ? modes_
                                                                      : driver_;
  process_.add_module(module_name(module), memory.data(), static_cast<uint32_t>(memory.size()));
}

// A stand-in at no address answers its name with no module.
void HudWorld::unload(WorldModule module) { process_.add_module(module_name(module), nullptr, 0); }

uint8_t* HudWorld::base(WorldModule module) const {
  switch (module) {
    case WorldModule::Engine: return engine_.data();
    case WorldModule::Helpers: return helpers_.data();
    case WorldModule::Modes: return modes_.data();
    case WorldModule::Driver: return driver_.data();
  }
  return nullptr;
}

// Offsets count from the module's start and are not checked against its size here.
uint32_t HudWorld::word_at(WorldModule module, uint32_t offset) const { return get_word(base(module), offset); }
void HudWorld::put_word_at(WorldModule module, uint32_t offset, uint32_t value) {
  put_word(base(module), offset, value);
}
uint32_t HudWorld::address_word(WorldModule module, uint32_t offset) const { return word_of(base(module) + offset); }

ModuleHandle handle_of(uint8_t* base) { return reinterpret_cast<ModuleHandle>(base); }

// The engine and driver are accepted by build kind, the other two by digest. With driver false the
// driver stays loaded but is given no identity.
void HudWorld::accept_identities(bool driver) {
  process_.accept_build(handle_of(base(WorldModule::Engine)), GameModuleKind::EngineCore, "fixture");
  process_.accept_digest(handle_of(base(WorldModule::Helpers)), kHelpersDigestText);
  process_.accept_digest(handle_of(base(WorldModule::Modes)), kModesDigestText);
  if (driver) process_.accept_build(handle_of(base(WorldModule::Driver)), GameModuleKind::Direct3DDriver, "fixture");
}

uint8_t* HudWorld::allocate(size_t size) {
  // Rounds up to a multiple of 16: 1 gives 16, 16 stays 16 and 17 gives 32.
  size = (size + 15) & ~size_t{15};
  if (used_ + size > arena_.size()) {
    ADD_FAILURE() << "the scene arena is full";
    return nullptr;
  }
  uint8_t* object = arena_.data() + used_;
  // clear_scene() does not wipe the arena, and the builders rely on zero words for an empty list,
  // the end of a list and a sprite without a name.
  std::memset(object, 0, size);
  used_ += size;
  return object;
}

// Pointers handed out earlier must be dropped, since the next allocations reuse the same bytes.
void HudWorld::clear_scene() { used_ = 0; }

uint8_t* HudWorld::camera(bool primary, float far_plane, float field_of_view) {
  uint8_t* camera = allocate(512);
  // The first word is the class address; a primary camera's lies in the modes module, a secondary
  // one's in the engine.
  put_word(camera, 0,
           primary ? address_word(WorldModule::Modes, kModesPrimaryCamera)
                   : address_word(WorldModule::Engine, kEngineSecondaryCamera));
  put_float(camera, 284, field_of_view);
  put_float(camera, 464, 0.0f);
  put_float(camera, 468, 640.0f);
  put_float(camera, 472, 0.0f);
  put_float(camera, 476, 480.0f);
  put_float(camera, 480, 1.0f);
  put_float(camera, 484, far_plane);
  return camera;
}

uint8_t* HudWorld::group(uint8_t* camera) {
  uint8_t* group = allocate(128);
  put_word(group, 68, word_of(camera));
  return group;
}

// Word 244 points back to the group and word 248 to the next node. The group's word 8 starts the
// list, so nodes stay in the order they were made.
uint8_t* HudWorld::node(uint8_t* group, uint32_t node_class) {
  uint8_t* node = allocate(512);
  put_word(node, 0, node_class);
  put_word(node, 244, word_of(group));
  node[kFlags] = 1;
  put_float(node, kAlpha, 1.0f);
  // Appended to the group's list.
  uint32_t* link = reinterpret_cast<uint32_t*>(group + 8);
  while (*link != 0) link = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(fixes::game_pointer(*link)) + 248);
  *link = word_of(node);
  return node;
}

uint8_t* HudWorld::sprite(uint8_t* group, float x, float y, float width, float height, const std::string& name) {
  uint8_t* sprite = node(group, address_word(WorldModule::Engine, kEngineSpriteClass));
  put_float(sprite, kX, x);
  put_float(sprite, kY, y);
  put_float(sprite, kWidth, width);
  put_float(sprite, kHeight, height);
  if (name.empty()) return sprite;
  uint8_t* material = allocate(16);
  uint8_t* record = allocate(256);
  put_word(sprite, 412, word_of(material));
  put_word(material, 12, word_of(record));
  const auto length = static_cast<uint32_t>(name.size());
  // The terminator counts: 15 characters fill the 16 inline bytes, while 16 need a block of their
  // own. The capacity at 200 tells a reader which form it has, 15 for inline and 16 or more for a
  // pointer.
  if (length < 16) {
    std::memcpy(record + 180, name.c_str(), length + 1);
    put_word(record, 200, 15);
  } else {
    uint8_t* bytes = allocate(length + 1);
    std::memcpy(bytes, name.c_str(), length + 1);
    put_word(record, 180, word_of(bytes));
    put_word(record, 200, length);
  }
  put_word(record, 196, length);
  return sprite;
}

// Null for a sprite built without a name, whose word 412 is still zero.
uint8_t* HudWorld::record_of(const uint8_t* sprite) {
  const void* material = fixes::game_pointer(get_word(sprite, 412));
  return material ? static_cast<uint8_t*>(fixes::game_pointer(get_word(material, 12))) : nullptr;
}

uint8_t* HudWorld::text(uint8_t* group, float x, float y, float size_x, float size_y, uint32_t alignment,
                        uint32_t font) {
  // No characters are written, so length and capacity stay zero and the text reads as empty.
  uint8_t* text = node(group, address_word(WorldModule::Engine, kEngineTextClass));
  put_float(text, kTextX, x);
  put_float(text, kTextY, y);
  put_float(text, kSizeX, size_x);
  put_float(text, kSizeY, size_y);
  put_word(text, kAlignment, alignment);
  put_word(text, kFont, font);
  return text;
}

uint8_t* HudWorld::overlay(uint8_t* group, const void* texture, const std::string& name) {
  uint8_t* sprite = this->sprite(group, 0.0f, 0.0f, 640.0f, 480.0f, name);
  std::memcpy(sprite + kTexcoords, kOverlayTexcoords.data(), sizeof kOverlayTexcoords);
  uint8_t* holder = allocate(64);
  // The name must not be empty, because the texture hangs from the name's record: sprite,
  // material, record, holder, texture.
  put_word(record_of(sprite), 4, word_of(holder));
  put_word(holder, 48, word_of(texture));
  return sprite;
}

}  // namespace vorla::artwork::test
