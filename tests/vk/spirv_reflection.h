#pragma once
// Reads the interface of a SPIR-V module from its words: entry-point
// variables with their storage class, set, binding and location, the blocks'
// sizes and member offsets, and the capabilities it declares. Enough to check
// a module against the layouts the renderer binds; no validation.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorla::testing {

inline constexpr uint32_t kStorageUniformConstant = 0;
inline constexpr uint32_t kStorageInput = 1;
inline constexpr uint32_t kStorageUniform = 2;
inline constexpr uint32_t kStorageOutput = 3;
inline constexpr uint32_t kStoragePushConstant = 9;

inline constexpr uint32_t kCapabilityClipDistance = 32;

struct SpirvVariable {
  std::string name;       // the instance name, empty without one
  std::string type_name;  // the struct or image name of the pointee; "" for plain values
  uint32_t storage = 0;
  std::optional<uint32_t> set, binding, location;
  bool builtin = false;                   // the variable or its block is built in
  uint32_t size = 0;                      // bytes, for blocks and plain values
  uint32_t location_count = 1;            // locations an array takes
  std::map<std::string, uint32_t> member_offsets;  // blocks: member name -> offset
  std::map<std::string, uint32_t> nested_offsets;  // blocks: "member.inner" and "member[1]" -> offset
  uint32_t image_dim = ~0u;               // images: SPIR-V Dim (1 2D, 3 cube)
  bool depth_image = false;
  bool unsigned_image = false;            // sampled type is an unsigned integer
};

struct SpirvModule {
  uint32_t version = 0;
  std::vector<uint32_t> capabilities;
  std::vector<std::string> entry_points;
  std::vector<SpirvVariable> variables;
  std::map<uint32_t, std::string> spec_constants;  // SpecId -> name

  const SpirvVariable* find(const std::string& name) const;
  const SpirvVariable* find_block(const std::string& type_name) const;
  std::vector<const SpirvVariable*> with_storage(uint32_t storage) const;
  bool has_capability(uint32_t capability) const;
};

// Throws std::runtime_error on a malformed stream.
SpirvModule reflect_spirv(std::span<const uint32_t> words);

}  // namespace vorla::testing
