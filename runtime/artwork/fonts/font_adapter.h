#pragma once
// The font adapter's state as the text mesh rewrite sees it (internal to
// the game fonts).

#include <cstdint>

namespace vorla::artwork {

// Enabled, bound to a device, and called on the device thread.
bool font_adapter_ready();
// The engine's mesh exports: getTriangleMesh, lock, unlock.
enum class MeshExport : uint32_t { TriangleMesh = 0, Lock = 1, Unlock = 2 };
void* font_mesh_export(MeshExport which);
// Counts a failure of the adapter; true for its first, which is logged.
bool first_font_failure();

// True once per adapter: for the first text rewritten, which is logged.
bool first_text_rewrite();

// Forgets every text's mesh entry and every weapon text source (with the
// atlases).
void clear_text_meshes();
void clear_weapon_text_sources();

}  // namespace vorla::artwork
