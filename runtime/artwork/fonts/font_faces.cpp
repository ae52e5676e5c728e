/*
 * Builds a raster, an advance and optional kerning for the character codes a font face can draw.
 * The three entry points, for a file path, bytes in memory and an installed family, each make
 * their own factory, obtain a face and meet in rasterize_glyph_set. That function derives one
 * scale from the face's capital height, maps codes to glyph indices, draws the glyphs and asks for
 * kerning last, because kerning needs the finished index table. DirectWrite objects sit in local
 * owning references, so declaration order decides release order. What outlasts a call is a
 * log-once flag and, in test builds, a switch.
 */
#include "runtime/artwork/fonts/font_faces.h"

#include <windows.h>

#include <dwrite_3.h>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "runtime/artwork/fonts/outline.h"
#include "runtime/core/log.h"

namespace vorla::artwork {
namespace {

// Limit for either side of a glyph's ink, tested before the texture is allocated, so one glyph
// takes at most 1024 * 1024 * 3 bytes there.
constexpr uint32_t kMaxInkPixels = 1024;
constexpr uint32_t kSpace = 0x20;

template <typename Interface>
struct Releaser {
  // COM objects count their own references, so ownership ends with Release and not with delete.
  void operator()(Interface* object) const {
    if (object) object->Release();
  }
};
template <typename Interface>
using ComRef = std::unique_ptr<Interface, Releaser<Interface>>;

// Receives an interface pointer for `target`; the pointer is adopted when
// the full expression ends, so the target is used only in later statements.
template <typename Interface>
struct Out {
  explicit Out(ComRef<Interface>& target) : target_(target) {}
  // Runs on failure too: if the call wrote nothing, raw_ is still null and the target ends up
  // empty, whatever it held before.
  ~Out() { target_.reset(raw_); }
  operator Interface**() { return &raw_; }
  ComRef<Interface>& target_;
  Interface* raw_ = nullptr;
};

// Returns an empty reference on failure, so callers must test it before use. The isolated type
// keeps this factory's cached state apart from the process's shared factory.
ComRef<IDWriteFactory> create_factory() {
  IUnknown* created = nullptr;
  if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, __uuidof(IDWriteFactory), &created)))
    return nullptr;
  // The downcast from IUnknown holds because the interface was requested by the id of
  // IDWriteFactory. The reference that came with it is adopted, not added to.
  return ComRef<IDWriteFactory>(static_cast<IDWriteFactory*>(created));
}

// Returns false so that a caller can set the reason and leave in a single return statement.
bool fail(std::string& error, const char* reason) {
  error = reason;
  return false;
}

// Analyses `file` and makes its first face.
bool face_of_file(IDWriteFactory* factory, IDWriteFontFile* file, ComRef<IDWriteFontFace>& face,
                  bool& analysed) {
  BOOL supported = FALSE;
  DWRITE_FONT_FILE_TYPE file_type{};
  DWRITE_FONT_FACE_TYPE face_type{};
  UINT32 faces = 0;
  // Tells the caller which step failed: false means the file was not recognised as a supported
  // font, while true beside a false result means that creating the face failed.
  analysed = SUCCEEDED(file->Analyze(&supported, &file_type, &face_type, &faces)) && supported && faces > 0;
  if (!analysed) return false;
  // Face number 0 is requested below, which exists because the analysis reported at least one
  // face.
  IDWriteFontFile* files[] = {file};
  return SUCCEEDED(factory->CreateFontFace(face_type, 1, files, 0, DWRITE_FONT_SIMULATIONS_NONE, Out(face)));
}

// One pixel's coverage from the three ClearType samples.
std::vector<uint8_t> coverage_plane(const std::vector<uint8_t>& texture, uint32_t ink_width, uint32_t ink_height,
                                    int32_t radius, uint32_t width, uint32_t height) {
  // The zeroed border of `radius` pixels on each side gives the outline room to spread. Ink of 10
  // by 12 with radius 2 needs a 14 by 16 plane, and its first pixel lands at index 2 * 14 + 2 =
  // 30.
  std::vector<uint8_t> plane(static_cast<size_t>(width) * height, 0);
  for (uint32_t y = 0; y < ink_height; ++y) {
    for (uint32_t x = 0; x < ink_width; ++x) {
      // The texture holds three bytes per pixel without row padding. Adding 1 before dividing
      // rounds to nearest: samples 255, 254 and 0 give 510 / 3 = 170, where plain truncation would
      // give 169.
      const uint8_t* sample = &texture[(static_cast<size_t>(y) * ink_width + x) * 3];
      plane[static_cast<size_t>(y + radius) * width + x + radius] =
          static_cast<uint8_t>((sample[0] + sample[1] + sample[2] + 1) / 3);
    }
  }
  return plane;
}

// The raster of one glyph at `em_size`; false with the reason on failure,
// true with an empty raster when the glyph has no ink.
bool rasterize_glyph(IDWriteFactory* factory, IDWriteFontFace* face, UINT16 index, float em_size,
                     const std::vector<OutlineTap>& kernel, int32_t radius, uint32_t fill_rgb,
                     GlyphRaster& raster, std::string& error) {
  // The run holds a single glyph drawn at the origin, so its advance does not affect the picture.
  // The advance that text layout needs is computed by rasterize_glyph_set.
  const FLOAT advance = 0.0f;
  const DWRITE_GLYPH_OFFSET offset{};
  DWRITE_GLYPH_RUN run{};
  run.fontFace = face;
  run.fontEmSize = em_size;
  run.glyphCount = 1;
  run.glyphIndices = &index;
  run.glyphAdvances = &advance;
  run.glyphOffsets = &offset;
  ComRef<IDWriteGlyphRunAnalysis> analysis;
  RECT bounds{};
  if (FAILED(factory->CreateGlyphRunAnalysis(&run, 1.0f, nullptr, DWRITE_RENDERING_MODE_NATURAL_SYMMETRIC,
                                             DWRITE_MEASURING_MODE_NATURAL, 0.0f, 0.0f, Out(analysis))))
    return fail(error, "glyph analysis failed");
  if (FAILED(analysis->GetAlphaTextureBounds(DWRITE_TEXTURE_CLEARTYPE_3x1, &bounds)))
    return fail(error, "glyph analysis failed");
  // Empty bounds are a success, not an error: the caller has already stored the advance, so a
  // glyph without ink still moves the pen.
  if (bounds.right <= bounds.left || bounds.bottom <= bounds.top) return true;
  const uint32_t ink_width = static_cast<uint32_t>(bounds.right - bounds.left);
  const uint32_t ink_height = static_cast<uint32_t>(bounds.bottom - bounds.top);
  // Must come before the allocation below, whose size is the product of both sides.
  if (ink_width > kMaxInkPixels || ink_height > kMaxInkPixels) return fail(error, "glyph exceeds raster budget");
  std::vector<uint8_t> texture(static_cast<size_t>(ink_width) * ink_height * 3);
  if (FAILED(analysis->CreateAlphaTexture(DWRITE_TEXTURE_CLEARTYPE_3x1, &bounds, texture.data(),
                                          static_cast<UINT32>(texture.size()))))
    return fail(error, "glyph coverage failed");
  // The bounds are relative to the glyph origin on the baseline, so a top above it is negative.
  // Moving the corner out by the radius keeps the ink in place inside the larger raster: left 1
  // and top -14 with radius 2 become -1 and -16.
  raster.left = bounds.left - radius;
  raster.top = bounds.top - radius;
  raster.width = ink_width + 2 * static_cast<uint32_t>(radius);
  raster.height = ink_height + 2 * static_cast<uint32_t>(radius);
  raster.pixels = composite_outline(coverage_plane(texture, ink_width, ink_height, radius, raster.width, raster.height),
                                    raster.width, raster.height, kernel, fill_rgb);
  return true;
}

// The one UTF-16 unit a code page byte stands for, or 0.
wchar_t unit_of(uint32_t code_page, uint32_t code) {
  // A byte that is invalid alone, such as the lead byte of a double-byte code page, makes the
  // strict conversion fail and yields 0. So does a byte that converts to more than one unit.
  const char byte = static_cast<char>(code);
  wchar_t units[2] = {};
  if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, &byte, 1, units, 2) != 1) return 0;
  return units[0];
}

// Kerning of every present code against every other, in pixels; a face
// without kerning pairs leaves the set without tables.
bool add_kerning(IDWriteFontFace* face, const std::array<UINT16, kGlyphSetSize>& indices, float units_to_pixels,
                 GlyphSet& glyphs, std::string& error) {
  void* queried = nullptr;
  // An implementation without IDWriteFontFace1 counts as a face without kerning, so the set is
  // still usable.
  if (FAILED(face->QueryInterface(__uuidof(IDWriteFontFace1), &queried)) || queried == nullptr) return true;
  // Adopts the reference that QueryInterface added.
  const ComRef<IDWriteFontFace1> face1(static_cast<IDWriteFontFace1*>(queried));
  if (!face1->HasKerningPairs()) return true;
  // DirectWrite adjusts each glyph against its successor in the array, so the pairs for one left
  // glyph are laid out as L R0 L R1 L R2. Even entries of the result hold L against each right
  // glyph; odd entries hold the unwanted reverse pairs and are ignored.
  std::array<UINT16, 2 * kGlyphSetSize> pairs{};
  std::array<INT32, 2 * kGlyphSetSize> adjustments{};
  for (uint32_t left = 0; left < kGlyphSetSize; ++left) {
    // Index 0 marks a code that was skipped or has no glyph, so it gets no table.
    if (indices[left] == 0) continue;
    for (uint32_t right = 0; right < kGlyphSetSize; ++right) {
      pairs[2 * right] = indices[left];
      pairs[2 * right + 1] = indices[right];
    }
    if (FAILED(face1->GetKerningPairAdjustments(static_cast<UINT32>(pairs.size()), pairs.data(), adjustments.data())))
      return fail(error, "font kerning lookup failed");
    for (uint32_t right = 0; right < kGlyphSetSize; ++right) {
      // Right codes without a glyph were still sent, which keeps positions in the array equal to
      // codes; their results are dropped here.
      if (indices[right] == 0 || adjustments[2 * right] == 0) continue;
      std::vector<float>& kerning = glyphs[left].kerning;
      // The table is allocated at the first non-zero adjustment, so an empty vector means that
      // this left glyph kerns with nothing.
      if (kerning.empty()) kerning.assign(kGlyphSetSize, 0.0f);
      kerning[right] = static_cast<float>(adjustments[2 * right]) * units_to_pixels;
    }
  }
  return true;
}

// Whether the face's OS/2 table carries a cap height: only from version 2
// on. For an older table DirectWrite still reports one, made up by whichever
// implementation runs.
bool declares_cap_height(IDWriteFontFace* face) {
  const void* table = nullptr;
  UINT32 size = 0;
  void* context = nullptr;
  BOOL exists = FALSE;
  if (FAILED(face->TryGetFontTable(DWRITE_MAKE_OPENTYPE_TAG('O', 'S', '/', '2'), &table, &size, &context, &exists)) ||
      !exists)
    return false;
  constexpr UINT32 kCapHeightEnd = 90;  // sCapHeight, a big-endian 16-bit word at 88
  const auto* bytes = static_cast<const uint8_t*>(table);
  // The version is the table's first big-endian word. A table too short to hold it counts as
  // version 0 and so declares nothing.
  const uint32_t version = size >= 2 ? (uint32_t{bytes[0]} << 8 | bytes[1]) : 0;
  const bool declared = version >= 2 && size >= kCapHeightEnd;
  // The table memory belongs to the face until this call, so the bytes must be read before it and
  // not after.
  face->ReleaseFontTable(context);
  return declared;
}

// The height of the capitals in design units: the face's own, else the top
// of the design bounds of 'H'; 0 when neither is there.
uint32_t design_cap_height(IDWriteFontFace* face, const DWRITE_FONT_METRICS& metrics) {
  if (declares_cap_height(face)) return metrics.capHeight;
  const UINT32 codepoint = 'H';
  UINT16 index = 0;
  DWRITE_GLYPH_METRICS glyph{};
  // Index 0 is the missing-glyph box, whose height says nothing about the capitals.
  if (FAILED(face->GetGlyphIndices(&codepoint, 1, &index)) || index == 0 ||
      FAILED(face->GetDesignGlyphMetrics(&index, 1, &glyph, FALSE)))
    return 0;
  // The vertical origin lies the top side bearing above the glyph's top.
  const int32_t top = glyph.verticalOriginY - glyph.topSideBearing;
  // With an origin at 1900 and a bearing of 434 the capitals are 1466 units high. A top on or
  // below the baseline cannot serve as a scale and gives 0.
  return top > 0 ? static_cast<uint32_t>(top) : 0;
}

// Refuses NaN and infinity as well as sizes out of range, before they enter the scale or the
// outline kernel. The lower limit on cap_height also keeps the em size above zero.
bool valid_raster_size(const FontRasterRequest& request) {
  return std::isfinite(request.cap_height) && request.cap_height >= 1.0f && request.cap_height <= 512.0f &&
         std::isfinite(request.outline_width) && request.outline_width >= 0.0f && request.outline_width <= 16.0f;
}

bool skipped_code(uint32_t code, std::string_view filter) {
  // An empty filter admits every code. A filter cannot bring back the codes excluded below, even
  // when it names them.
  if (!filter.empty() && filter.find(static_cast<char>(code)) == std::string_view::npos) return true;
  return code < kSpace || code == 0x7F || code == 0xA0;
}

}  // namespace

bool rasterize_glyph_set(IDWriteFactory* factory, IDWriteFontFace* face, const FontRasterRequest& request,
                         GlyphSet& glyphs, std::string& error) {
  if (!valid_raster_size(request)) return fail(error, "invalid raster size");
  // Clears what an earlier call left, since codes skipped below are never written again.
  glyphs.fill(GlyphRaster{});
  DWRITE_FONT_METRICS metrics{};
  face->GetMetrics(&metrics);
  const uint32_t cap_height = design_cap_height(face, metrics);
  // Both values are divisors below, so neither may be zero.
  if (metrics.designUnitsPerEm == 0 || cap_height == 0) return fail(error, "missing cap-height metrics");
  // Scales the em so that the capitals, not the em square, reach the requested height. With 1000
  // units per em, capitals of 700 units and a request for 14 pixels, the em size is 1000 * 14 /
  // 700 = 20 and one unit is 0.02 pixels, so an advance of 600 units becomes 12 pixels.
  const float em_size =
      static_cast<float>(metrics.designUnitsPerEm) * request.cap_height / static_cast<float>(cap_height);
  const float units_to_pixels = em_size / static_cast<float>(metrics.designUnitsPerEm);
  const std::vector<OutlineTap> kernel = outline_kernel(request.outline_width);
  const int32_t radius = outline_radius(request.outline_width);

  // Stays 0 for each code without a usable glyph; add_kerning relies on that.
  std::array<UINT16, kGlyphSetSize> indices{};
  for (uint32_t code = 0; code < kGlyphSetSize; ++code) {
    if (skipped_code(code, request.filter)) continue;
    const wchar_t unit = unit_of(request.code_page, code);
    if (unit == 0) continue;
    const UINT32 codepoint = unit;
    UINT16 index = 0;
    // A code the face cannot draw is left as an empty slot and does not fail the whole set.
    if (FAILED(face->GetGlyphIndices(&codepoint, 1, &index)) || index == 0) continue;
    DWRITE_GLYPH_METRICS glyph_metrics{};
    if (FAILED(face->GetDesignGlyphMetrics(&index, 1, &glyph_metrics, FALSE)))
      return fail(error, "glyph metrics failed");
    // Stored before the space is singled out below, so the space takes part in kerning although it
    // is never drawn.
    indices[code] = index;
    GlyphRaster& raster = glyphs[code];
    raster.advance = static_cast<float>(glyph_metrics.advanceWidth) * units_to_pixels;
    if (code == kSpace) continue;
    if (!rasterize_glyph(factory, face, index, em_size, kernel, radius, request.fill_rgb, raster, error))
      return false;
  }
  // Kerning uses the same unit scale as the advances, so the two can be added.
  return !request.kerning || add_kerning(face, indices, units_to_pixels, glyphs, error);
}

bool create_font_face_from_file(const std::wstring& path, const FontRasterRequest& request, GlyphSet& glyphs,
                                std::string& error) {
  if (path.empty()) return fail(error, "empty font file");
  const ComRef<IDWriteFactory> factory = create_factory();
  ComRef<IDWriteFontFile> file;
  // The factory is tested first, because the second operand calls through it.
  if (!factory || FAILED(factory->CreateFontFileReference(path.c_str(), nullptr, Out(file))))
    return fail(error, "font file cannot be opened or analyzed");
  ComRef<IDWriteFontFace> face;
  bool analysed = false;
  if (!face_of_file(factory.get(), file.get(), face, analysed))
    return fail(error, analysed ? "font face creation failed" : "font file cannot be opened or analyzed");
  return rasterize_glyph_set(factory.get(), face.get(), request, glyphs, error);
}

namespace {

// Shared by all calls in the process; atomic, so that concurrent refusals still log one line.
std::atomic<bool> g_loader_absence_logged{false};
#if defined(VORLA_TEST_SEAMS)
std::atomic<bool> g_loader_hidden{false};
bool loader_hidden() { return g_loader_hidden.load(); }
#else
constexpr bool loader_hidden() { return false; }
#endif

// Keeps an in-memory loader registered with its factory for its lifetime.
class LoaderRegistration {
 public:
  // Both pointers are borrowed: the factory and the loader must outlive this object, because the
  // destructor calls the one with the other.
  LoaderRegistration(IDWriteFactory* factory, IDWriteFontFileLoader* loader)
      : factory_(factory), loader_(loader), registered_(SUCCEEDED(factory->RegisterFontFileLoader(loader))) {}
  ~LoaderRegistration() {
    // A failed registration must not be undone, hence the flag.
    if (registered_) factory_->UnregisterFontFileLoader(loader_);
  }
  LoaderRegistration(const LoaderRegistration&) = delete;
  LoaderRegistration& operator=(const LoaderRegistration&) = delete;
  bool registered() const { return registered_; }

 private:
  IDWriteFactory* factory_;
  IDWriteFontFileLoader* loader_;
  bool registered_;
};

}  // namespace

bool create_embedded_font_face(const void* bytes, uint32_t size, const FontRasterRequest& request,
                               GlyphSet& glyphs, std::string& error) {
  constexpr const char* kUnusable = "embedded font cannot be opened or analyzed";
  const ComRef<IDWriteFactory> factory = create_factory();
  if (!factory) return fail(error, kUnusable);
  void* queried = nullptr;
  // The hidden test comes first, so in that case no interface is queried and there is no reference
  // to release.
  if (loader_hidden() || FAILED(factory->QueryInterface(__uuidof(IDWriteFactory5), &queried)) ||
      queried == nullptr) {
    // Each use refuses with its own line; why they all do is said once.
    if (!g_loader_absence_logged.exchange(true))
      log_message(LogLevel::Info,
                  "Embedded fonts unavailable: DirectWrite has no in-memory font loader (IDWriteFactory5, Windows 10 "
                  "version 1703 or later); the game's bitmap fonts stay and baked pack text is refused");
    return fail(error, kUnusable);
  }
  const ComRef<IDWriteFactory5> factory5(static_cast<IDWriteFactory5*>(queried));
  ComRef<IDWriteInMemoryFontFileLoader> loader;
  if (FAILED(factory5->CreateInMemoryFontFileLoader(Out(loader)))) return fail(error, kUnusable);
  // Declared after the loader: the face and the file go first, then the
  // loader is unregistered, then released.
  const LoaderRegistration registration(factory.get(), loader.get());
  if (!registration.registered() || bytes == nullptr || size == 0) return fail(error, kUnusable);
  // The null owner passed below makes the loader keep its own copy of the bytes.
  ComRef<IDWriteFontFile> file;
  if (FAILED(loader->CreateInMemoryFontFileReference(factory.get(), bytes, size, nullptr, Out(file))))
    return fail(error, kUnusable);
  ComRef<IDWriteFontFace> face;
  bool analysed = false;
  if (!face_of_file(factory.get(), file.get(), face, analysed))
    return fail(error, analysed ? "embedded font face creation failed" : kUnusable);
  return rasterize_glyph_set(factory.get(), face.get(), request, glyphs, error);
}

bool create_system_font_face(const std::wstring& family, const FontRasterRequest& request, GlyphSet& glyphs,
                             std::string& error) {
  if (family.empty()) return fail(error, "empty system font family");
  constexpr const char* kUnavailable = "system font family unavailable";
  const ComRef<IDWriteFactory> factory = create_factory();
  if (!factory) return fail(error, kUnavailable);
  ComRef<IDWriteFontCollection> collection;
  UINT32 index = 0;
  BOOL exists = FALSE;
  // FALSE skips the check for fonts installed since the collection was last built.
  if (FAILED(factory->GetSystemFontCollection(Out(collection), FALSE))) return fail(error, kUnavailable);
  // An unknown family is not an error to DirectWrite: the call succeeds and clears `exists`, so
  // both results are tested.
  if (FAILED(collection->FindFamilyName(family.c_str(), &index, &exists)) || !exists)
    return fail(error, kUnavailable);
  constexpr const char* kNoFace = "system font face creation failed";
  ComRef<IDWriteFontFamily> font_family;
  if (FAILED(collection->GetFontFamily(index, Out(font_family)))) return fail(error, kNoFace);
  ComRef<IDWriteFont> font;
  // Picks the closest match to normal weight, width and style, so a family without a regular cut
  // still yields a font.
  if (FAILED(font_family->GetFirstMatchingFont(DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                               DWRITE_FONT_STYLE_NORMAL, Out(font))))
    return fail(error, kNoFace);
  ComRef<IDWriteFontFace> face;
  if (FAILED(font->CreateFontFace(Out(face)))) return fail(error, kNoFace);
  return rasterize_glyph_set(factory.get(), face.get(), request, glyphs, error);
}

#if defined(VORLA_TEST_SEAMS)
void hide_in_memory_font_loader_for_testing(bool hidden) {
  g_loader_hidden.store(hidden);
  // Rearms the log line, so each test can observe it afresh.
  g_loader_absence_logged.store(false);
}
#endif

}  // namespace vorla::artwork
