#pragma once
// Fonts embedded as RT_RCDATA resources of the module that holds this code.
// Free of Windows types.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorla::artwork {

struct EmbeddedFontBytes {
  const void* data;  // owned by the module, never freed
  uint32_t size;
};

// The resource name of a family: upper case, '-' becomes '_'
// ("ITCMachine-Medium" -> "ITCMACHINE_MEDIUM").
std::wstring embedded_font_resource_name(std::wstring_view family);

// The bytes of the embedded font of that family; {nullptr, 0} when the
// module or the resource cannot be found.
EmbeddedFontBytes load_embedded_font_resource(std::wstring_view family);

// The face name to ask GDI for: the full name (name id 4) that the font file
// itself carries, preferring its Windows Unicode record; empty when the bytes
// hold no such record.
std::wstring embedded_font_face_name(const void* data, uint32_t size);

}  // namespace vorla::artwork
