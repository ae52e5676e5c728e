#pragma once
// The IDirect3D8 object the game receives, whichever back end stands behind it.

struct IDirect3D8;

namespace vorla {

// Takes over the caller's reference to `factory`. Null for a null factory,
// and null (with the factory released) when no proxy can be made.
IDirect3D8* make_direct3d_proxy(IDirect3D8* factory);

}  // namespace vorla
