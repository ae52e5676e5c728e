#pragma once
// The discovery records against the platform's Direct3D 8 records: whoever
// copies between the two includes this, so a layout that drifts fails the
// build of both Windows targets.

#include <windows.h>

#include <d3d8.h>

#include <cstddef>

#include "runtime/startup/discovery/d3d8_records.h"

namespace vorla::startup::discovery {

static_assert(sizeof(D3DCAPS8) == sizeof(Caps8));
static_assert(sizeof(D3DDISPLAYMODE) == sizeof(DisplayMode8));
// The platform packs the identifier to 4 bytes on i686 (1068 bytes, no tail
// padding); the record keeps the 8-byte alignment of x86_64 (1072). The
// members lie at the same offsets, so an identifier is copied member for
// member by the platform's size.
static_assert(offsetof(D3DADAPTER_IDENTIFIER8, DriverVersion) ==
              offsetof(AdapterIdentifier8, driver_version));
static_assert(offsetof(D3DADAPTER_IDENTIFIER8, DeviceIdentifier) ==
              offsetof(AdapterIdentifier8, device_identifier));
static_assert(offsetof(D3DADAPTER_IDENTIFIER8, WHQLLevel) ==
              offsetof(AdapterIdentifier8, whql_level));
static_assert(sizeof(D3DADAPTER_IDENTIFIER8) <= sizeof(AdapterIdentifier8));

}  // namespace vorla::startup::discovery
