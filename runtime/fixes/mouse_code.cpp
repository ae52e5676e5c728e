/*
 * Locates game routines by comparing fixed instruction bytes and the import slot addresses in
 * their call operands. Both finders turn their slots into 4-byte words, build a RoutineShape on
 * the stack and hand it to find_unique_executable_match, which tests positions with shape_matches.
 * The slider finder then follows the operand of the matched store to a float; the comic finder
 * looks for the data word that holds the routine's address. A missing slot, an ambiguous match or
 * a failed check ends in null or none.
 */
#include "runtime/fixes/mouse_code.h"

#include <array>
#include <cstring>

#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

// A run of fixed bytes at an offset of the routine, or a 4-byte operand
// that must equal a slot's address.
struct CodePiece {
  uint32_t offset;
  const uint8_t* bytes;
  uint32_t length;
};

// Kept apart from CodePiece because a slot's address is known only at run time, while the pieces
// are constants.
struct SlotOperand {
  uint32_t offset;
  uint32_t slot;  // the address as the game's 4-byte word
};

template <size_t Pieces, size_t Operands>
struct RoutineShape {
  std::array<CodePiece, Pieces> pieces;
  std::array<SlotOperand, Operands> operands;
};

// The length goes unused: a shape's offsets must already lie within the length given to the
// search, because nothing here bounds them. The context is cast back from void*, so the template
// arguments must be those of the shape that was passed.
template <size_t Pieces, size_t Operands>
bool shape_matches(const uint8_t* at, size_t, const void* context) {
  const auto& shape = *static_cast<const RoutineShape<Pieces, Operands>*>(context);
  for (const CodePiece& piece : shape.pieces)
    if (std::memcmp(at + piece.offset, piece.bytes, piece.length) != 0) return false;
  for (const SlotOperand& operand : shape.operands)
    if (read_game_word(at + operand.offset) != operand.slot) return false;
  return true;
}

// The slider setter: mov eax,[esp+4]; push esi; mov esi,[getMouse];
// push eax; call esi; mov ecx,eax; call [set]; call esi; mov ecx,eax;
// call [get]; fstp [storage]; pop esi; ret 4.
constexpr uint8_t kSetterHead[] = {0x8B, 0x44, 0x24, 0x04, 0x56, 0x8B, 0x35};
constexpr uint8_t kSetterCallSet[] = {0x50, 0xFF, 0xD6, 0x8B, 0xC8, 0xFF, 0x15};
constexpr uint8_t kSetterCallGet[] = {0xFF, 0xD6, 0x8B, 0xC8, 0xFF, 0x15};
constexpr uint8_t kSetterStore[] = {0xD9, 0x1D};
constexpr uint8_t kSetterTail[] = {0x5E, 0xC2, 0x04, 0x00};
// Head 0 to 6, operand 7 to 10, set call 11 to 17, operand 18 to 21, get call 22 to 27, operand 28
// to 31, store 32 to 33, storage 34 to 37, tail 38 to 41: 42 bytes.
constexpr uint32_t kSetterLength = 42;
constexpr uint32_t kSetterStorage = 34;

constexpr uint8_t kComicHead[] = {0x8B, 0x44, 0x24, 0x04, 0x83, 0xEC, 0x34, 0x53,
                                  0x55, 0x56, 0x57, 0x50, 0x8B, 0xF1, 0xFF, 0x15};
constexpr uint8_t kComicCursorLoad[] = {0x8B, 0x86, 0x07, 0x01, 0x00, 0x00};  // the mode's cursor object
constexpr uint8_t kIndirectCall[] = {0xFF, 0x15};
constexpr uint8_t kComicSpeed[] = {0x68, 0x00, 0x00, 0xC8, 0x43};  // push 400.0f
constexpr uint8_t kComicCursorStore[] = {0x89, 0x82, 0xA0, 0x01, 0x00, 0x00, 0x89, 0x8A, 0xA4, 0x01, 0x00, 0x00};
// The last compared byte is 1301 + 12 - 1 = 1312, so a search over 1314 bytes keeps the matcher's
// reads inside the section.
constexpr uint32_t kComicLength = 1314;  // the routine is at least this long

std::optional<uint32_t> word_of_slot(const void* slot) {
  if (!slot) return std::nullopt;
  return game_word_of(slot);
}

}  // namespace

const uint8_t* find_slider_storage(const LoadedModuleImage& executable, const SliderSetterSlots& slots) {
  const std::optional<uint32_t> get_mouse = word_of_slot(slots.get_mouse);
  const std::optional<uint32_t> set = word_of_slot(slots.set_sensitivity);
  const std::optional<uint32_t> get = word_of_slot(slots.get_sensitivity);
  if (!get_mouse || !set || !get) return nullptr;
  const RoutineShape<5, 3> shape{{{{0, kSetterHead, sizeof kSetterHead},
                                   {11, kSetterCallSet, sizeof kSetterCallSet},
                                   {22, kSetterCallGet, sizeof kSetterCallGet},
                                   {32, kSetterStore, sizeof kSetterStore},
                                   {38, kSetterTail, sizeof kSetterTail}}},
                                 {{{7, *get_mouse}, {18, *set}, {28, *get}}}};
  static_assert(sizeof kSetterTail + 38 == kSetterLength);
  const uint8_t* body = find_unique_executable_match(executable, kSetterLength, shape_matches<5, 3>, &shape);
  if (!body) return nullptr;
  // The shape leaves bytes 34 to 37 uncompared, since the storage address is not known beforehand.
  // It must prove to be 4 writable bytes of the image before it is returned.
  const auto* storage = static_cast<const uint8_t*>(game_pointer(read_game_word(body + kSetterStorage)));
  if (!span_contains_range({executable.base, executable.size}, storage, 4) ||
      !in_writable_section(executable, storage, 4))
    return nullptr;
  return storage;
}

std::optional<CodeReference> find_comic_update(const LoadedModuleImage& executable, const ComicUpdateSlots& slots) {
  const std::optional<uint32_t> mode_update = word_of_slot(slots.mode_update);
  const std::optional<uint32_t> time_update = word_of_slot(slots.time_update);
  const std::optional<uint32_t> relative_time = word_of_slot(slots.relative_time);
  const std::optional<uint32_t> no_invert = word_of_slot(slots.relative_no_invert);
  if (!mode_update || !time_update || !relative_time || !no_invert) return std::nullopt;
  // Bytes between the pieces are not compared, such as 20 to 1057. The operands directly follow
  // their opcodes: the call at 1096 is 2 bytes long, so its operand is at 1098.
  const RoutineShape<7, 4> shape{{{{0, kComicHead, sizeof kComicHead},
                                   {1058, kComicCursorLoad, sizeof kComicCursorLoad},
                                   {1096, kIndirectCall, sizeof kIndirectCall},
                                   {1104, kIndirectCall, sizeof kIndirectCall},
                                   {1129, kIndirectCall, sizeof kIndirectCall},
                                   {1170, kComicSpeed, sizeof kComicSpeed},
                                   {1301, kComicCursorStore, sizeof kComicCursorStore}}},
                                 {{{16, *mode_update}, {1098, *time_update}, {1106, *relative_time},
                                   {1131, *no_invert}}}};
  static_assert(1301 + sizeof kComicCursorStore < kComicLength);
  const uint8_t* routine = find_unique_executable_match(executable, kComicLength, shape_matches<7, 4>, &shape);
  const std::optional<uint32_t> address = game_word_of(routine);
  if (!routine || !address) return std::nullopt;
  const uint8_t* slot = find_unique_data_word(executable, *address);
  if (!slot) return std::nullopt;
  return CodeReference{routine, slot};
}

}  // namespace vorla::fixes
