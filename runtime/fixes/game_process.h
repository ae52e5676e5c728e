#pragma once
// The one way every fix reaches the game's process: its modules, their
// identity, their exports, and the code memory the fixes patch and fill
// with trampolines. The runtime binds it to the system; test builds hand
// in a fixture process of stand-in images, digests and failures.

#include <cstddef>
#include <cstdint>

#include "runtime/core/hooks/import_slot.h"
#include "runtime/core/hooks/module_digest.h"

namespace vorla::fixes {

struct MemoryRegion {
  const void* base = nullptr;             // of the region of like pages
  const void* allocation_base = nullptr;
  size_t size = 0;
  uint32_t state = 0;                     // MEM_COMMIT, MEM_RESERVE, MEM_FREE
  uint32_t protection = 0;                // PAGE_... of the region
  uint32_t type = 0;                      // MEM_IMAGE, MEM_MAPPED, MEM_PRIVATE
};

class GameProcess {
 public:
  virtual ~GameProcess() = default;

  // A module loaded in the process by its file name; null when none.
  virtual ModuleHandle module(const wchar_t* name) const = 0;
  // The process's executable.
  virtual ModuleHandle process_image() const = 0;
  // SHA-256 of the module's file against 64 hexadecimal characters.
  virtual bool module_file_digest_equals(ModuleHandle module, const char* expected_hex) const = 0;
  // The layout name of the known game build the module is, or null.
  virtual const char* module_matches_digest(ModuleHandle module, GameModuleKind kind) const = 0;
  // An export by its exact (for game classes, decorated) name; null when none.
  virtual void* find_export(ModuleHandle module, const char* name) const = 0;
  // Keeps the module holding `address` loaded for the rest of the process,
  // so that hooks into it never point at unloaded code; false when refused.
  virtual bool pin_module_at(const void* address) const = 0;
  // The module whose image holds `address`, or null.
  virtual ModuleHandle module_containing(const void* address) const = 0;
  virtual bool query_region(const void* address, MemoryRegion& region) const = 0;

  // Code memory: the protection change and instruction-cache flush the
  // patch transaction uses, and executable memory for trampolines.
  virtual bool protect(void* address, size_t length, uint32_t protection, uint32_t* previous) const = 0;
  virtual bool flush_instruction_cache(const void* address, size_t length) const = 0;
  // Readable, writable and executable; null when none is left.
  virtual uint8_t* allocate_code(size_t size) = 0;
  virtual void release_code(uint8_t* block) = 0;
};

// The process the fixes work on.
GameProcess& game_process();

// Opens the module mapped at `module_base` in this process after checking its
// headers (see open_module_image), read through guarded reads.
bool open_loaded_module_image(LoadedModuleImage& image, const void* module_base);

// Executable memory for a trampoline, returned to the process with the
// object unless kept: hooks stay in place when the runtime stops.
class CodeBlock {
 public:
  CodeBlock() = default;
  explicit CodeBlock(size_t size);
  ~CodeBlock();
  CodeBlock(CodeBlock&& other) noexcept;
  CodeBlock& operator=(CodeBlock&& other) noexcept;
  CodeBlock(const CodeBlock&) = delete;
  CodeBlock& operator=(const CodeBlock&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Leaves the block to the process for good (an installed hook uses it).
  uint8_t* keep();

 private:
  GameProcess* process_ = nullptr;  // the one it came from
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

#if defined(VORLA_TEST_SEAMS)
// Null restores the system's process.
void set_game_process_for_testing(GameProcess* process);
#endif

}  // namespace vorla::fixes
