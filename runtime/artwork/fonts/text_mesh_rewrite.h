#pragma once
// The engine's text meshes rewritten for the outlined atlases: once the
// engine has rebuilt the mesh of a text in a replaced font, every quad gets
// the TrueType glyph's outline and texture coordinates, the pen its
// advance and kerning, and the line keeps the edge the engine aligned it
// by. A text the rewrite fails on is rebuilt by the engine in its bitmap
// font. Device thread only.

#include <cstdint>

#include "runtime/artwork/fonts/game_fonts.h"
#include "runtime/artwork/fonts/text_mesh_layout.h"

namespace vorla::artwork {

// Before the engine's text update: asks for a fresh native mesh of a text
// not seen yet. Answers the text's rebuild flag (false when the adapter
// does not apply).
bool text_needs_native_rebuild(void* text_object);

// After the engine's text update (`rebuilt`: it made a new mesh). False when
// the mesh was not rewritten and a native rebuild was requested: the caller
// runs the engine's update once more.
bool rewrite_font_mesh(void* text_object, bool rebuilt);

// The rewrite proper, for a text in a font with an atlas; false (the mesh
// unlocked when it was locked) when anything about it does not hold.
bool rewrite_text_mesh_glyphs(void* text_object, const GameFontSource& source, const FontAtlas& atlas,
                              uint32_t style, const WeaponRowText* runs);

}  // namespace vorla::artwork
