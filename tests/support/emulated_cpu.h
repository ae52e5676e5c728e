#pragma once
// A 32-bit x86 CPU in the Unicorn emulator, for running the deliverable's
// i686 code (patched game sites, stubs, trampolines) in the host build.
// Memory and register failures are test failures where they happen.

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

  // Maps `size` bytes at `address` (page multiples), readable, writable and
  // executable.
  void map(uint32_t address, uint32_t size);

  void write(uint32_t address, const void* bytes, size_t size);
  template <class Bytes>
  void write(uint32_t address, const Bytes& bytes) {
    write(address, bytes.data(), bytes.size());
  }
  void write(uint32_t address, std::initializer_list<uint8_t> bytes) {
    write(address, bytes.begin(), bytes.size());
  }
  uint32_t read_u32(uint32_t address);

  uint32_t reg(int which);
  void set_reg(int which, uint32_t value);

  // Runs from `start` for at most `instructions` instructions; true when
  // execution reached `until` without a fault.
  bool run(uint32_t start, uint32_t until, size_t instructions);

 private:
  uc_engine* uc_ = nullptr;
  bool ok_ = false;
};

// Code building for the emulated CPU: bytes and little-endian words
// appended to `code`.
void append(std::vector<uint8_t>& code, std::initializer_list<uint8_t> bytes);
void append_u32(std::vector<uint8_t>& code, uint32_t value);

// A stand-in for a hook with the game's member-function convention: stores
// ECX at `record` and its `arguments` stack words after it, then returns
// popping them, as the callee does.
std::vector<uint8_t> recording_member_hook(uint32_t record, uint8_t arguments);

}  // namespace vorla::testing
