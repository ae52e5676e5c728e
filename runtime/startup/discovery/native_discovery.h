#pragma once
// The two halves of the native discovery: reaching the system's Direct3D 8
// through a folder query, and walking the adapters of a factory. Apart so
// that each can be driven with what a real machine cannot give (a folder
// path too long, dozens of adapters, a failing query).

#include <windows.h>

#include <d3d8.h>

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup::discovery {

using SystemDirectoryQuery = UINT(WINAPI*)(LPWSTR buffer, UINT size);

// run_native_discovery with the system folder taken from `query`.
void run_native_discovery_with(Catalog& out, const Catalog& input, SystemDirectoryQuery query);

// The adapter walk over an existing factory (not released here): fills `out`
// completely, as run_native_discovery does once the factory exists.
void discover_native_adapters(Catalog& out, const Catalog& input, IDirect3D8* factory);

}  // namespace vorla::startup::discovery
