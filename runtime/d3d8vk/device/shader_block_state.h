#pragma once
// The shader part of a state block: the shader API's to fill, capture,
// check and apply. Stand-in until the shader API lands: blocks carry no
// shader state yet.

namespace vorla::vk {

struct ShaderBlockState {};

}  // namespace vorla::vk
