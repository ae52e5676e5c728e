#pragma once
// Auxiliary outputs and lighting that every fragment generator gives its
// shaders alike: the receiver-surface outputs (the reconstructed geometric
// normal of the visible surface), the authored normal, the scalar depth
// winner and the forward Sun term. Each is one fixed text, kept here once, so
// the blocks, bindings and locations the renderer and the sun shadow passes
// fill are the same in every program.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorla::shader {

// The Sun block (defines, then the visibility core the Sun composite shares:
// Vogel disks, the cascade maps and the Sun uniform block; then
// vorla_sun_prepare / vorla_sun_apply), preceded by
// "#define VORLA_SUN_SEPARATE" when each cascade has a map of its own instead
// of a tile in one atlas.
std::string sun_block_glsl(bool separate_maps);

// The receiver surface output, its ReceiverSurface block and
// vorla_prepare_receiver(), in descriptor set 1 for selector 1 and set 0
// otherwise, unless the shader defined VORLA_RECEIVER_SET before.
std::string receiver_surface_glsl(uint32_t set_selector);

// The authored-normal output of a linked program and
// vorla_prepare_linked_authored(geometry); location -1: no normal input, the
// function returns zero.
std::string linked_authored_normal_glsl(int32_t location);

// The legacy authored normal: the object normal input, the ReceiverNormal
// block and vorla_prepare_authored(geometry).
std::string legacy_authored_normal_glsl();

// The depth winner output and specialisation constant 2.
extern const std::string_view kDepthWinnerDeclarationsGlsl;

// Lines of main.
extern const std::string_view kReceiverPrepareLine;      // at the entry of main
extern const std::string_view kLinkedAuthoredWriteLine;  // at the end of main
extern const std::string_view kLegacyAuthoredWriteLine;  // at the end of main
extern const std::string_view kDepthWinnerAssignment;    // after the colour
extern const std::string_view kSunPrepareLine;           // at the entry of main
extern const std::string_view kSunApplyLine;             // after the final colour

}  // namespace vorla::shader
