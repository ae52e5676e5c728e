/*
 * Turns two row tables into numbered slots and printable names for the Direct3D 8 device and its
 * factory. A row passes through one macro to become the next enumerator and through another to
 * become the next string, so a single slot value serves both as virtual table position and as name
 * index. The three IUnknown entries are written by hand before each expansion because the tables
 * start after them. Row order is therefore the contract: moving a row renumbers everything between
 * its old and its new place.
 */
#pragma once
// The one table of the device's slots: every slot of IDirect3DDevice8 after
// the three of IUnknown, in table order. The interface base, the forwarding
// base, the slot names and the compile-time proof against the platform's
// interface are all expanded from this table, so none of them can drift.
//
// Each row: X(return type, name, (parameters), (arguments)). Expanding the
// table needs the Direct3D 8 types in scope; including it does not.

#define VORLA_DEVICE8_SLOTS(X)                                                                  \
  X(HRESULT, TestCooperativeLevel, (), ())                                                      \
  X(UINT, GetAvailableTextureMem, (), ())                                                       \
  X(HRESULT, ResourceManagerDiscardBytes, (DWORD bytes), (bytes))                               \
  X(HRESULT, GetDirect3D, (IDirect3D8 * *out), (out))                                           \
  X(HRESULT, GetDeviceCaps, (D3DCAPS8 * caps), (caps))                                          \
  X(HRESULT, GetDisplayMode, (D3DDISPLAYMODE * mode), (mode))                                   \
  X(HRESULT, GetCreationParameters, (D3DDEVICE_CREATION_PARAMETERS * out), (out))               \
  X(HRESULT, SetCursorProperties, (UINT x, UINT y, IDirect3DSurface8 * bitmap), (x, y, bitmap)) \
  X(void, SetCursorPosition, (UINT x, UINT y, DWORD flags), (x, y, flags))                      \
  X(WINBOOL, ShowCursor, (WINBOOL show), (show))                                                \
  X(HRESULT, CreateAdditionalSwapChain,                                                         \
    (D3DPRESENT_PARAMETERS * parameters, IDirect3DSwapChain8 * *out), (parameters, out))        \
  X(HRESULT, Reset, (D3DPRESENT_PARAMETERS * parameters), (parameters))                         \
  X(HRESULT, Present,                                                                           \
    (const RECT* source, const RECT* destination, HWND override_window, const RGNDATA* dirty),  \
    (source, destination, override_window, dirty))                                              \
  X(HRESULT, GetBackBuffer, (UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface8 * *out),    \
    (index, type, out))                                                                         \
  X(HRESULT, GetRasterStatus, (D3DRASTER_STATUS * status), (status))                            \
  X(void, SetGammaRamp, (DWORD flags, const D3DGAMMARAMP* ramp), (flags, ramp))                 \
  X(void, GetGammaRamp, (D3DGAMMARAMP * ramp), (ramp))                                          \
  X(HRESULT, CreateTexture,                                                                     \
    (UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,         \
     IDirect3DTexture8 * *out),                                                                 \
    (width, height, levels, usage, format, pool, out))                                          \
  X(HRESULT, CreateVolumeTexture,                                                               \
    (UINT width, UINT height, UINT depth, UINT levels, DWORD usage, D3DFORMAT format,           \
     D3DPOOL pool, IDirect3DVolumeTexture8 * *out),                                             \
    (width, height, depth, levels, usage, format, pool, out))                                   \
  X(HRESULT, CreateCubeTexture,                                                                 \
    (UINT edge, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,                       \
     IDirect3DCubeTexture8 * *out),                                                             \
    (edge, levels, usage, format, pool, out))                                                   \
  X(HRESULT, CreateVertexBuffer,                                                                \
    (UINT length, DWORD usage, DWORD fvf, D3DPOOL pool, IDirect3DVertexBuffer8 * *out),         \
    (length, usage, fvf, pool, out))                                                            \
  X(HRESULT, CreateIndexBuffer,                                                                 \
    (UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool, IDirect3DIndexBuffer8 * *out),   \
    (length, usage, format, pool, out))                                                         \
  X(HRESULT, CreateRenderTarget,                                                                \
    (UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE samples, WINBOOL lockable,  \
     IDirect3DSurface8 * *out),                                                                 \
    (width, height, format, samples, lockable, out))                                            \
  X(HRESULT, CreateDepthStencilSurface,                                                         \
    (UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE samples,                    \
     IDirect3DSurface8 * *out),                                                                 \
    (width, height, format, samples, out))                                                      \
  X(HRESULT, CreateImageSurface,                                                                \
    (UINT width, UINT height, D3DFORMAT format, IDirect3DSurface8 * *out),                      \
    (width, height, format, out))                                                               \
  X(HRESULT, CopyRects,                                                                         \
    (IDirect3DSurface8 * source, const RECT* rects, UINT count,                                 \
     IDirect3DSurface8* destination, const POINT* points),                                      \
    (source, rects, count, destination, points))                                                \
  X(HRESULT, UpdateTexture, (IDirect3DBaseTexture8 * source, IDirect3DBaseTexture8 * destination), \
    (source, destination))                                                                      \
  X(HRESULT, GetFrontBuffer, (IDirect3DSurface8 * destination), (destination))                  \
  X(HRESULT, SetRenderTarget, (IDirect3DSurface8 * target, IDirect3DSurface8 * depth),          \
    (target, depth))                                                                            \
  X(HRESULT, GetRenderTarget, (IDirect3DSurface8 * *out), (out))                                \
  X(HRESULT, GetDepthStencilSurface, (IDirect3DSurface8 * *out), (out))                         \
  X(HRESULT, BeginScene, (), ())                                                                \
  X(HRESULT, EndScene, (), ())                                                                  \
  X(HRESULT, Clear,                                                                             \
    (DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z, DWORD stencil),   \
    (count, rects, flags, color, z, stencil))                                                   \
  X(HRESULT, SetTransform, (D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix),              \
    (state, matrix))                                                                            \
  X(HRESULT, GetTransform, (D3DTRANSFORMSTATETYPE state, D3DMATRIX * matrix), (state, matrix))  \
  X(HRESULT, MultiplyTransform, (D3DTRANSFORMSTATETYPE state, const D3DMATRIX* matrix),         \
    (state, matrix))                                                                            \
  X(HRESULT, SetViewport, (const D3DVIEWPORT8* viewport), (viewport))                           \
  X(HRESULT, GetViewport, (D3DVIEWPORT8 * viewport), (viewport))                                \
  X(HRESULT, SetMaterial, (const D3DMATERIAL8* material), (material))                           \
  X(HRESULT, GetMaterial, (D3DMATERIAL8 * material), (material))                                \
  X(HRESULT, SetLight, (DWORD index, const D3DLIGHT8* light), (index, light))                   \
  X(HRESULT, GetLight, (DWORD index, D3DLIGHT8 * light), (index, light))                        \
  X(HRESULT, LightEnable, (DWORD index, WINBOOL enable), (index, enable))                       \
  X(HRESULT, GetLightEnable, (DWORD index, WINBOOL * enable), (index, enable))                  \
  X(HRESULT, SetClipPlane, (DWORD index, const float* plane), (index, plane))                   \
  X(HRESULT, GetClipPlane, (DWORD index, float* plane), (index, plane))                         \
  X(HRESULT, SetRenderState, (D3DRENDERSTATETYPE state, DWORD value), (state, value))           \
  X(HRESULT, GetRenderState, (D3DRENDERSTATETYPE state, DWORD * value), (state, value))         \
  X(HRESULT, BeginStateBlock, (), ())                                                           \
  X(HRESULT, EndStateBlock, (DWORD * token), (token))                                           \
  X(HRESULT, ApplyStateBlock, (DWORD token), (token))                                           \
  X(HRESULT, CaptureStateBlock, (DWORD token), (token))                                         \
  X(HRESULT, DeleteStateBlock, (DWORD token), (token))                                          \
  X(HRESULT, CreateStateBlock, (D3DSTATEBLOCKTYPE type, DWORD * token), (type, token))          \
  X(HRESULT, SetClipStatus, (const D3DCLIPSTATUS8* status), (status))                           \
  X(HRESULT, GetClipStatus, (D3DCLIPSTATUS8 * status), (status))                                \
  X(HRESULT, GetTexture, (DWORD stage, IDirect3DBaseTexture8 * *out), (stage, out))             \
  X(HRESULT, SetTexture, (DWORD stage, IDirect3DBaseTexture8 * texture), (stage, texture))      \
  X(HRESULT, GetTextureStageState, (DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD * value), \
    (stage, type, value))                                                                       \
  X(HRESULT, SetTextureStageState, (DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value),   \
    (stage, type, value))                                                                       \
  X(HRESULT, ValidateDevice, (DWORD * passes), (passes))                                        \
  X(HRESULT, GetInfo, (DWORD id, void* data, DWORD size), (id, data, size))                     \
  X(HRESULT, SetPaletteEntries, (UINT palette, const PALETTEENTRY* entries), (palette, entries)) \
  X(HRESULT, GetPaletteEntries, (UINT palette, PALETTEENTRY * entries), (palette, entries))     \
  X(HRESULT, SetCurrentTexturePalette, (UINT palette), (palette))                               \
  X(HRESULT, GetCurrentTexturePalette, (UINT * palette), (palette))                             \
  X(HRESULT, DrawPrimitive, (D3DPRIMITIVETYPE type, UINT start, UINT count), (type, start, count)) \
  X(HRESULT, DrawIndexedPrimitive,                                                              \
    (D3DPRIMITIVETYPE type, UINT min_index, UINT vertices, UINT start, UINT count),             \
    (type, min_index, vertices, start, count))                                                  \
  X(HRESULT, DrawPrimitiveUP, (D3DPRIMITIVETYPE type, UINT count, const void* data, UINT stride), \
    (type, count, data, stride))                                                                \
  X(HRESULT, DrawIndexedPrimitiveUP,                                                            \
    (D3DPRIMITIVETYPE type, UINT min_index, UINT vertices, UINT count, const void* indices,     \
     D3DFORMAT format, const void* data, UINT stride),                                          \
    (type, min_index, vertices, count, indices, format, data, stride))                          \
  X(HRESULT, ProcessVertices,                                                                   \
    (UINT source_start, UINT destination_index, UINT count, IDirect3DVertexBuffer8 * destination, \
     DWORD flags),                                                                              \
    (source_start, destination_index, count, destination, flags))                               \
  X(HRESULT, CreateVertexShader,                                                                \
    (const DWORD* declaration, const DWORD* code, DWORD* shader, DWORD usage),                  \
    (declaration, code, shader, usage))                                                         \
  X(HRESULT, SetVertexShader, (DWORD handle), (handle))                                         \
  X(HRESULT, GetVertexShader, (DWORD * handle), (handle))                                       \
  X(HRESULT, DeleteVertexShader, (DWORD handle), (handle))                                      \
  X(HRESULT, SetVertexShaderConstant, (DWORD index, const void* data, DWORD count),             \
    (index, data, count))                                                                       \
  X(HRESULT, GetVertexShaderConstant, (DWORD index, void* data, DWORD count), (index, data, count)) \
  X(HRESULT, GetVertexShaderDeclaration, (DWORD handle, void* data, DWORD* size),               \
    (handle, data, size))                                                                       \
  X(HRESULT, GetVertexShaderFunction, (DWORD handle, void* data, DWORD* size),                  \
    (handle, data, size))                                                                       \
  X(HRESULT, SetStreamSource, (UINT stream, IDirect3DVertexBuffer8 * buffer, UINT stride),      \
    (stream, buffer, stride))                                                                   \
  X(HRESULT, GetStreamSource, (UINT stream, IDirect3DVertexBuffer8 * *buffer, UINT * stride),   \
    (stream, buffer, stride))                                                                   \
  X(HRESULT, SetIndices, (IDirect3DIndexBuffer8 * buffer, UINT base_vertex), (buffer, base_vertex)) \
  X(HRESULT, GetIndices, (IDirect3DIndexBuffer8 * *buffer, UINT * base_vertex),                 \
    (buffer, base_vertex))                                                                      \
  X(HRESULT, CreatePixelShader, (const DWORD* code, DWORD* shader), (code, shader))             \
  X(HRESULT, SetPixelShader, (DWORD handle), (handle))                                          \
  X(HRESULT, GetPixelShader, (DWORD * handle), (handle))                                        \
  X(HRESULT, DeletePixelShader, (DWORD handle), (handle))                                       \
  X(HRESULT, SetPixelShaderConstant, (DWORD index, const void* data, DWORD count),              \
    (index, data, count))                                                                       \
  X(HRESULT, GetPixelShaderConstant, (DWORD index, void* data, DWORD count), (index, data, count)) \
  X(HRESULT, GetPixelShaderFunction, (DWORD handle, void* data, DWORD* size),                   \
    (handle, data, size))                                                                       \
  X(HRESULT, DrawRectPatch, (UINT handle, const float* segments, const D3DRECTPATCH_INFO* info), \
    (handle, segments, info))                                                                   \
  X(HRESULT, DrawTriPatch, (UINT handle, const float* segments, const D3DTRIPATCH_INFO* info),  \
    (handle, segments, info))                                                                   \
  X(HRESULT, DeletePatch, (UINT handle), (handle))

// The factory's slots after IUnknown, in IDirect3D8 order.
#define VORLA_DIRECT3D8_SLOTS(X)                                                                \
  X(HRESULT, RegisterSoftwareDevice, (void* initialize), (initialize))                          \
  X(UINT, GetAdapterCount, (), ())                                                              \
  X(HRESULT, GetAdapterIdentifier, (UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER8 * out),   \
    (adapter, flags, out))                                                                      \
  X(UINT, GetAdapterModeCount, (UINT adapter), (adapter))                                       \
  X(HRESULT, EnumAdapterModes, (UINT adapter, UINT mode, D3DDISPLAYMODE * out),                 \
    (adapter, mode, out))                                                                       \
  X(HRESULT, GetAdapterDisplayMode, (UINT adapter, D3DDISPLAYMODE * out), (adapter, out))       \
  X(HRESULT, CheckDeviceType,                                                                   \
    (UINT adapter, D3DDEVTYPE type, D3DFORMAT display_format, D3DFORMAT back_buffer_format,     \
     WINBOOL windowed),                                                                         \
    (adapter, type, display_format, back_buffer_format, windowed))                              \
  X(HRESULT, CheckDeviceFormat,                                                                 \
    (UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, DWORD usage,                      \
     D3DRESOURCETYPE resource_type, D3DFORMAT format),                                          \
    (adapter, type, adapter_format, usage, resource_type, format))                              \
  X(HRESULT, CheckDeviceMultiSampleType,                                                        \
    (UINT adapter, D3DDEVTYPE type, D3DFORMAT format, WINBOOL windowed,                         \
     D3DMULTISAMPLE_TYPE samples),                                                              \
    (adapter, type, format, windowed, samples))                                                 \
  X(HRESULT, CheckDepthStencilMatch,                                                            \
    (UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, D3DFORMAT render_target_format,   \
     D3DFORMAT depth_format),                                                                   \
    (adapter, type, adapter_format, render_target_format, depth_format))                        \
  X(HRESULT, GetDeviceCaps, (UINT adapter, D3DDEVTYPE type, D3DCAPS8 * caps),                   \
    (adapter, type, caps))                                                                      \
  X(HMONITOR, GetAdapterMonitor, (UINT adapter), (adapter))                                     \
  X(HRESULT, CreateDevice,                                                                      \
    (UINT adapter, D3DDEVTYPE type, HWND focus_window, DWORD behaviour_flags,                   \
     D3DPRESENT_PARAMETERS * parameters, IDirect3DDevice8 * *out),                              \
    (adapter, type, focus_window, behaviour_flags, parameters, out))

// Keeps the name of a row and drops its return type, parameters and arguments. The dropped types
// never reach the compiler, so the enums below build without the Direct3D 8 headers, unlike an
// expansion that uses the signatures. The parentheses round a row's parameter and argument lists
// hide their inner commas, so a row always counts as four macro arguments. The trailing comma
// belongs to the expansion: rows follow one another with no separator between them in the table.
#define VORLA_SLOT_ENUMERATOR(R, name, params, args) name,
// Quotes the name with the # operator, so the Present row becomes the string "Present" and a
// comma. An operand of # is taken as spelled, without macro expansion, while the enumerator macro
// above lets a macro of the same name replace the token. If a header included earlier defined such
// a name, the enumerator and the string would differ in spelling but still share their position.
#define VORLA_SLOT_NAME(R, name, params, args) #name,

namespace vorla {

// Slot numbers, as the virtual table counts them (IUnknown's three first).
enum class Device8Slot : unsigned {
  // Has no explicit value, so it is 0 and the rest count up from it. The handwritten entries must
  // stay ahead of the table: without them TestCooperativeLevel would be 0 instead of 3, and each
  // device slot would point three entries too early in the virtual table.
  QueryInterface,
  // COM fixes the order of the IUnknown methods for all interfaces, so AddRef is entry 1, which in
  // a 32-bit process lies 4 bytes into the virtual table.
  AddRef,
  // Value 2, the last entry before the table, which makes the first row slot 3.
  Release,
  // No comma stands before Count because the last row already brings its own. The 94 rows take the
  // values 3 to 96, from TestCooperativeLevel to DeletePatch, and Count lands on 97. For example,
  // Reset is 14 and Present is 15, so with 4-byte pointers the entry for Present is at byte 60 of
  // the virtual table. Count is the size of the table and not a slot that can be called or named.
  VORLA_DEVICE8_SLOTS(VORLA_SLOT_ENUMERATOR) Count
};
// The factory's slots have a scoped type of their own because the two interfaces share method
// names: GetDeviceCaps is slot 7 of the device and slot 13 of the factory. Unscoped enums in one
// namespace would clash on such names. The separate types also keep a slot of one interface from
// being passed where the other's is expected, since neither converts implicitly.
enum class Direct3D8Slot : unsigned {
  // Counting restarts at 0, as the factory object has its own virtual table. A bare number
  // therefore means nothing without its interface: 3 is RegisterSoftwareDevice here and
  // TestCooperativeLevel in the device.
  QueryInterface,
  AddRef,
  // These three are repeated by hand here as well, and the name array below repeats them in the
  // same order. A change to one of the lists without the other would shift the names against the
  // slots.
  Release,
  // The 13 factory rows take the values 3 to 15, ending with CreateDevice, and Count becomes 16.
  // As before, the comma after the last row comes from the macro.
  VORLA_DIRECT3D8_SLOTS(VORLA_SLOT_ENUMERATOR) Count
};
// 3 handwritten entries and 94 rows make 97. A row dropped or added by mistake stops the build
// here, before a shifted slot number can be used on a real virtual table. The sum says nothing
// about order or signatures: two swapped rows still give 97, so an edit to the table has to keep
// the interface's own order as well.
static_assert(static_cast<unsigned>(Device8Slot::Count) == 97);
// 3 handwritten entries and 13 rows make 16. Both interfaces are fixed binary layouts, so when one
// of these checks fails after an edit, the table is what has to change and not the number.
static_assert(static_cast<unsigned>(Direct3D8Slot::Count) == 16);

// The length is deduced from the initialisers. They come from the same rows and the same three
// leading entries as Device8Slot, so element i is the name of slot i and there are 97 of them. The
// comma left by the last row is allowed in a braced list and adds no element. There is no null
// entry at the end, so a loop over the names needs Count as its bound. Being inline, the array is
// one object shared by the source files that include this header.
inline constexpr const char* kDevice8SlotNames[] = {
    "QueryInterface", "AddRef", "Release", VORLA_DEVICE8_SLOTS(VORLA_SLOT_NAME)};
// Holds 16 names and is to be indexed with Direct3D8Slot values alone. A device slot number used
// here would give a believable but wrong name, as element 15 is "CreateDevice" here and "Present"
// in the device array, and from 16 on it would lie past the end.
inline constexpr const char* kDirect3D8SlotNames[] = {
    "QueryInterface", "AddRef", "Release", VORLA_DIRECT3D8_SLOTS(VORLA_SLOT_NAME)};

// The slot must be below Count: the function indexes the array directly, and Count itself would be
// one element past the last name. In a constant expression the compiler rejects such an index. The
// result points to a string literal, so it stays valid for the whole run and the caller must not
// free it.
constexpr const char* slot_name(Device8Slot slot) {
  // A scoped enum does not convert to an index by itself, hence the cast. It keeps the value
  // because unsigned is also the enum's underlying type: Device8Slot::Present gives 15, and
  // element 15 is "Present".
  return kDevice8SlotNames[static_cast<unsigned>(slot)];
}
// The argument's type selects this overload and with it the factory's names, under the same
// precondition as the one above. The returned text does not tell the interfaces apart:
// GetDeviceCaps yields equal strings from both overloads, so output that mixes device and factory
// calls has to state the interface itself.
constexpr const char* slot_name(Direct3D8Slot slot) {
  // The highest valid index is 15, for CreateDevice.
  return kDirect3D8SlotNames[static_cast<unsigned>(slot)];
}

}  // namespace vorla
