#pragma once
// A 32-bit x86 CPU in the Unicorn emulator, for running the deliverable's
// i686 code (patched game sites, stubs, trampolines) in the host build.
// Memory and register failures are test failures where they happen.

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace vorla::testing {

class EmulatedCpu {
 public:
  EmulatedCpu();
  ~EmulatedCpu();
  EmulatedCpu(const EmulatedCpu&) = delete;
  EmulatedCpu& operator=(const EmulatedCpu&) = delete;

  // False once opening the CPU or mapping its memory failed.
  bool ok() const { return ok_; }
  // For what the helpers here do not offer (control and vector registers).
  uc_engine* engine() const { return uc_; }

  // Maps `size` bytes at `address` (page multiples), readable, writable and
  // executable.
  void map(uint32_t address, uint32_t size);
  // Maps the pages that hold `size` bytes at `address` and writes `bytes` there.
  void map_code(uint32_t address, const void* bytes, size_t size);

  void write(uint32_t address, const void* bytes, size_t size);
  template <class Bytes>
  void write(uint32_t address, const Bytes& bytes) {
    write(address, bytes.data(), bytes.size());
  }
  void write(uint32_t address, std::initializer_list<uint8_t> bytes) {
    write(address, bytes.begin(), bytes.size());
  }
  void write_u32(uint32_t address, uint32_t value) { write(address, &value, sizeof value); }
  uint32_t read_u32(uint32_t address);

  // Points FS at `base`, as a 32-bit thread's FS points at its thread block,
  // through a descriptor table of the CPU's own at kDescriptorTable.
  void set_fs_base(uint32_t base);
  static constexpr uint32_t kDescriptorTable = 0x7FFF0000;

  uint32_t reg(int which);
  void set_reg(int which, uint32_t value);

  // Runs from `start` for at most `instructions` instructions; true when
  // execution reached `until` without a fault.
  bool run(uint32_t start, uint32_t until, size_t instructions);

  // Calls `function` with `arguments` on the stack (the first at the lowest
  // address) and the return address `until`, entered with ESP = `esp`; true
  // when it returned there without a fault.
  bool call(uint32_t function, uint32_t esp, std::initializer_list<uint32_t> arguments, uint32_t until,
            size_t instructions);

  // Maps a program of the i686 cross compiler where it was linked.
  void load(const struct I686Program& program);

 private:
  uc_engine* uc_ = nullptr;
  bool ok_ = false;
};

// A program of the i686 cross compiler made for the emulated CPU by the
// build (vorla_i686_code): its image from the text section on (code, then
// data), where that starts, and its symbols, by name as the compiler
// decorates them ("_name" for a C function).
struct I686Program {
  std::string image;
  uint32_t base = 0;
  std::map<std::string, uint32_t> symbols;
};
// Empty when a file cannot be read.
I686Program read_i686_program(const char* text_path, const char* symbols_path);

// Code building for the emulated CPU: bytes and little-endian words
// appended to `code`.
void append(std::vector<uint8_t>& code, std::initializer_list<uint8_t> bytes);
void append_u32(std::vector<uint8_t>& code, uint32_t value);

// A stand-in for a hook with the game's member-function convention: stores
// ECX at `record` and its `arguments` stack words after it, then returns
// popping them, as the callee does.
std::vector<uint8_t> recording_member_hook(uint32_t record, uint8_t arguments);

}  // namespace vorla::testing
