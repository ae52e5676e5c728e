// Arbitrary bytes into the discovery reader, as a hostile or broken probe
// process could leave them in the shared block. Whatever the reader accepts
// must be a valid record that the writer reproduces byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/startup/discovery/discovery_codec.h"
#include "runtime/startup/discovery/discovery_validation.h"

namespace {

using namespace vorla::startup::discovery;

class Peek {
 public:
  Peek(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t word(size_t offset) const {
    if (offset > size_ || size_ - offset < 4) return 0;
    return static_cast<uint32_t>(data_[offset]) | static_cast<uint32_t>(data_[offset + 1]) << 8 |
           static_cast<uint32_t>(data_[offset + 2]) << 16 |
           static_cast<uint32_t>(data_[offset + 3]) << 24;
  }

  // The string at `offset` as far as it can be taken; advances `offset`.
  std::wstring text(size_t& offset) const {
    const uint32_t count = word(offset);
    offset += 4;
    std::wstring value;
    for (uint32_t i = 0; i + 1 < count && i < 64 && offset + 2 <= size_; ++i, offset += 2) {
      value.push_back(static_cast<wchar_t>(data_[offset] | data_[offset + 1] << 8));
    }
    offset += 2;
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The request is taken from the block itself where it can be, so inputs get
// past the request comparison and reach the body.
Catalog expected_from(const uint8_t* data, size_t size) {
  const Peek peek(data, size);
  Catalog expected;
  expected.backend = peek.word(16) == kBackendVulkan ? kBackendVulkan : kBackendNative;
  expected.sdk_version = peek.word(20) == 120 ? 120 : 220;
  expected.options = peek.word(24);
  expected.generation = peek.word(32) | static_cast<uint64_t>(peek.word(36)) << 32;
  if (expected.generation == 0) expected.generation = 1;
  size_t offset = 72;
  expected.display_name = peek.text(offset);
  expected.gpu_preference = peek.text(offset);
  if (!validate_discovery_input(expected)) {
    expected.display_name.clear();
    expected.gpu_preference.clear();
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Catalog expected = expected_from(data, size);
  Catalog decoded;
  if (read_discovery_result(data, size, expected, decoded) != kDiscoveryAccepted) return 0;
  if (validate_discovery_result(decoded) != kDiscoveryAccepted) std::abort();
  std::vector<uint8_t> again;
  if (write_discovery_result(decoded, again) != kDiscoveryAccepted) std::abort();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
