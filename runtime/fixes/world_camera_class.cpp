/*
 * Follows the run-time type records behind a virtual table to find the class's name and whether
 * the level camera sits at the start of the object. The table's own allocation fixes which module
 * may be read, and every later address goes through ModuleReader, which refuses anything outside
 * it. The answer becomes valid as the very last step, so an early return at any record leaves it
 * invalid. A fault during the walk is caught by the entry function and gives an empty answer.
 */
#include "runtime/fixes/world_camera_class.h"

#include <windows.h>

#include <cstring>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/fixes/game_process.h"
#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

constexpr char kLevelCameraType[] = ".?AVX_LevelRuntimeCamera@@";
constexpr uint32_t kMostBaseClasses = 64;
constexpr uint32_t kTypeNameOffset = 8;  // in a type descriptor, after its table and spare words

// The i686 records, as 32-bit words.
struct ObjectLocator {
  uint32_t signature;
  uint32_t offset;
  uint32_t constructor_displacement_offset;
  uint32_t type_descriptor;
  uint32_t hierarchy;
};
static_assert(sizeof(ObjectLocator) == 20);

struct HierarchyDescriptor {
  uint32_t signature;
  uint32_t attributes;
  uint32_t base_count;
  uint32_t base_array;
};
static_assert(sizeof(HierarchyDescriptor) == 16);

struct BaseClassDescriptor {
  uint32_t type_descriptor;
  uint32_t contained_bases;
  int32_t member_displacement;
  int32_t vbase_pointer_displacement;
  int32_t vbase_displacement;
  uint32_t attributes;
};
static_assert(sizeof(BaseClassDescriptor) == 24);

// Reads inside the image of one module only: each read must lie whole in a
// committed, accessible region of image memory of that allocation.
class ModuleReader {
 public:
  explicit ModuleReader(const void* allocation_base) : allocation_base_(allocation_base) {}

  bool read(uint32_t address, void* out, size_t length) const {
    const void* at = game_pointer(address);
    MemoryRegion region;
    if (address == 0 || !game_process().query_region(at, region)) return false;
    // The low byte holds the basic protection; PAGE_GUARD is a modifier bit above it and needs its
    // own test.
    const uint32_t access = region.protection & 0xFF;
    if (region.type != MEM_IMAGE || region.allocation_base != allocation_base_ || region.state != MEM_COMMIT ||
        access == PAGE_NOACCESS || access == 0 || (region.protection & PAGE_GUARD) != 0)
      return false;
    const auto begin = reinterpret_cast<uintptr_t>(region.base);
    const auto start = reinterpret_cast<uintptr_t>(at);
    // Subtracting instead of adding keeps the test from overflowing: in a region of 0x1000 bytes,
    // a 0x20 byte read at 0xFF0 fails because 0xFF0 exceeds 0xFE0.
    if (start < begin || length > region.size || start - begin > region.size - length) return false;
    return read_memory(at, out, length);
  }
  template <typename T>
  bool read(uint32_t address, T& out) const {
    return read(address, &out, sizeof out);
  }

  // The type name of the descriptor, character by character; false when
  // empty, unterminated within the limit or unreadable.
  bool type_name(uint32_t descriptor, std::array<char, kLongestTypeName + 1>& name) const {
    // One turn more than the longest name, to leave room for the closing zero; single reads let a
    // short name end right at the region's edge.
    for (uint32_t i = 0; i <= kLongestTypeName; ++i) {
      char c = 0;
      if (!read(descriptor + kTypeNameOffset + i, c)) return false;
      name[i] = c;
      if (c == 0) return i > 0;
    }
    return false;
  }

 private:
  const void* allocation_base_;
};

void examine(uint32_t table, CameraClass& answer) {
  MemoryRegion table_region;
  // A table below 4 would wrap around in the read of the word before it.
  if (table < 4 || !game_process().query_region(game_pointer(table), table_region)) return;
  const ModuleReader reader(table_region.allocation_base);
  uint32_t locator_address = 0;
  ObjectLocator locator{};
  HierarchyDescriptor hierarchy{};
  // The word before the table leads to the locator. Its offset must be 0, so the table of a base
  // placed further into the object is refused; the count limit keeps the next read within bases.
  if (!reader.read(table - 4, locator_address) || !reader.read(locator_address, locator) ||
      locator.signature != 0 || locator.offset != 0 || locator.constructor_displacement_offset != 0 ||
      !reader.read(locator.hierarchy, hierarchy) || hierarchy.signature != 0 || hierarchy.base_count < 1 ||
      hierarchy.base_count > kMostBaseClasses)
    return;
  uint32_t bases[kMostBaseClasses];
  if (!reader.read(hierarchy.base_array, bases, hierarchy.base_count * 4) ||
      !reader.type_name(locator.type_descriptor, answer.name))
    return;
  bool level = false;
  // The class itself is the first entry of its base array, so the level camera matches by its own
  // name as well.
  for (uint32_t i = 0; i < hierarchy.base_count; ++i) {
    BaseClassDescriptor base{};
    std::array<char, kLongestTypeName + 1> name{};
    if (!reader.read(bases[i], base) || !reader.type_name(base.type_descriptor, name)) return;
    if (std::strcmp(name.data(), kLevelCameraType) != 0) continue;
    // A pointer displacement of -1 marks a base that is not virtual, whose place in the object is
    // therefore fixed.
    if (base.member_displacement != 0 || base.vbase_pointer_displacement != -1 || base.vbase_displacement != 0)
      return;  // the level camera at another place in the object: not a camera member we know
    level = true;
  }
  answer.level = level;
  answer.valid = true;
}

}  // namespace

CameraClass examine_camera_class(uint32_t table) {
  CameraClass answer;
  if (!call_guarded([&] { examine(table, answer); })) return {};
  // Drops a name that was filled in before a later record failed.
  if (!answer.valid) return {};
  return answer;
}

}  // namespace vorla::fixes
