/*
 * Answers the fixes' questions about the running process through Win32, the digest routines and
 * the patch transaction's memory services. One static object does this, reached through an atomic
 * pointer that a test build can turn to a substitute. A CodeBlock takes its memory from whichever
 * process is current when it is built, remembers that process, and hands the block back to it
 * unless the block was moved away or kept.
 */
#include "runtime/fixes/game_process.h"

#include <windows.h>

#include <atomic>
#include <utility>

#include "runtime/core/hooks/patch_transaction.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/fixes/module_image.h"

namespace vorla::fixes {
namespace {

class SystemGameProcess final : public GameProcess {
 public:
  // GetModuleHandleW would answer a null name with the executable, so null is turned away here and
  // left to process_image.
  ModuleHandle module(const wchar_t* name) const override { return name ? GetModuleHandleW(name) : nullptr; }
  ModuleHandle process_image() const override { return GetModuleHandleW(nullptr); }
  bool module_file_digest_equals(ModuleHandle module, const char* expected_hex) const override {
    return vorla::module_file_digest_equals(module, expected_hex);
  }
  const char* module_matches_digest(ModuleHandle module, GameModuleKind kind) const override {
    return vorla::module_matches_digest(module, kind);
  }
  void* find_export(ModuleHandle module, const char* name) const override {
    if (!module || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
  }
  bool pin_module_at(const void* address) const override {
    // With the from-address flag the name argument is read as an address, hence the cast.
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              static_cast<LPCWSTR>(address), &module) != FALSE;
  }
  ModuleHandle module_containing(const void* address) const override {
    HMODULE module = nullptr;
    // The reference count stays as it was, so the caller has no handle to free.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
      return nullptr;
    return module;
  }
  bool query_region(const void* address, MemoryRegion& region) const override {
    MEMORY_BASIC_INFORMATION info{};
    // VirtualQuery returns the bytes it wrote, 0 on failure; `region` is then left untouched.
    if (VirtualQuery(address, &info, sizeof info) != sizeof info) return false;
    region = {info.BaseAddress, info.AllocationBase, info.RegionSize,
              info.State, info.Protect, info.Type};
    return true;
  }
  bool protect(void* address, size_t length, uint32_t protection, uint32_t* previous) const override {
    return system_patch_memory_services().protect(address, length, protection, previous);
  }
  bool flush_instruction_cache(const void* address, size_t length) const override {
    return system_patch_memory_services().flush_instruction_cache(address, length);
  }
  uint8_t* allocate_code(size_t size) override {
    return static_cast<uint8_t*>(
        VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  }
  void release_code(uint8_t* block) override {
    // MEM_RELEASE demands a size of 0 and the exact address VirtualAlloc returned, so a block is
    // freed whole.
    if (block) VirtualFree(block, 0, MEM_RELEASE);
  }
};

SystemGameProcess g_system;
std::atomic<GameProcess*> g_process{&g_system};

}  // namespace

GameProcess& game_process() { return *g_process.load(std::memory_order_acquire); }

bool open_loaded_module_image(LoadedModuleImage& image, const void* module_base) {
  return open_module_image(image, module_base, read_memory);
}

CodeBlock::CodeBlock(size_t size) : process_(&game_process()) {
  // When the allocation fails data() is null and size() stays 0; callers must test for that.
  data_ = process_->allocate_code(size);
  if (data_) size_ = size;
}

CodeBlock::~CodeBlock() {
  if (data_) process_->release_code(data_);
}

CodeBlock::CodeBlock(CodeBlock&& other) noexcept
    : process_(other.process_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

CodeBlock& CodeBlock::operator=(CodeBlock&& other) noexcept {
  if (this != &other) {
    // The block held so far goes back to its own process before process_ is overwritten, as the
    // two objects may come from different ones.
    if (data_) process_->release_code(data_);
    process_ = other.process_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

uint8_t* CodeBlock::keep() {
  // With data_ null the destructor releases nothing; the caller gets the only pointer left.
  size_ = 0;
  return std::exchange(data_, nullptr);
}

#if defined(VORLA_TEST_SEAMS)
void set_game_process_for_testing(GameProcess* process) {
  g_process.store(process ? process : &g_system, std::memory_order_release);
}
#endif

}  // namespace vorla::fixes
