#pragma once
// Native operation execution: the creations and draws of the IR carried out
// against the primitive renderer, with every resource named by its native
// identity. Refusals are exceptions with fixed texts; creations the renderer
// or a count check refuses leave the record empty (reply status 3). Runs on
// the IR consumer thread only.

#include "runtime/ir/operation.h"
#include "runtime/vk/execution/native_resource.h"
#include "runtime/vk/execution/resources.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {

// The Vulkan format an input attribute of the given value type reads, or 0
// (VK_FORMAT_UNDEFINED) for a type no input can carry.
std::uint32_t input_value_format(ir::ValueType type);

// Fills `record` from the operation: identity, source lifetime, attributes
// and, when the renderer accepts them, the native input. The caller
// publishes the record unless the attribute list is empty. Throws
// std::runtime_error on a missing source lifetime, more than sixteen
// attributes or an unsupported value type.
NativeResourceRecord& create_native_input_layout(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer,
                                                 const ir::CreateInputLayout& operation, SourceLifetimes lifetimes);

}  // namespace vorla::execution
