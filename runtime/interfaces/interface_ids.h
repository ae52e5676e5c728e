#pragma once
// The interface identifiers the wrappers answer to, defined here so that the
// runtime never links the system runtime's import library (it would import
// the very DLL it replaces).

#include <windows.h>

namespace vorla::native {

inline constexpr GUID kIidUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID kIidDirect3D8{
    0x1DD9E8DA, 0x1C77, 0x4D40, {0xB0, 0xCF, 0x98, 0xFE, 0xFD, 0xFF, 0x95, 0x12}};
inline constexpr GUID kIidDirect3DDevice8{
    0x7385E5DF, 0x8FE8, 0x41D5, {0x86, 0xB6, 0xD7, 0xB4, 0x85, 0x47, 0xB6, 0xCF}};

// Whether `iid` names IUnknown or `own`: the two identities a wrapper has.
inline bool is_own_interface(REFIID iid, const GUID& own) {
  return IsEqualGUID(iid, kIidUnknown) || IsEqualGUID(iid, own);
}

}  // namespace vorla::native
