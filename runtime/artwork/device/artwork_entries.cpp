/*
 * Turns a replacement PNG from the pack into textures ready to draw and keeps the results in a
 * small cache keyed by asset index and output size. A miss runs one chain: read the archive
 * member, check its digest, decode it through WIC, require full opacity, upload it, then render
 * and upload the text layer. A failed step throws, and the cache function turns a std::exception
 * into a rejected flag for that asset. The state must exist before an entry is requested, and the
 * cleanup has to run before the device resets, because the backup render target lives in the
 * default pool.
 */
#include "runtime/artwork/device/artwork_entries.h"

#include <wincodec.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "runtime/artwork/pack/sha256_hex.h"
#include "runtime/artwork/text/render_artwork_text.h"
#include "runtime/core/log.h"

namespace vorla::artwork {
namespace {

// At this bound an image takes 4096 * 4096 * 4 = 67108864 bytes, which fits the 32-bit sizes
// handed to CopyPixels.
constexpr uint32_t kLargestDecodedSide = 4096;

// COM for the decoding; undone only when this call did it.
class ComApartment {
 public:
  // S_FALSE, given when the thread already joined the same kind of apartment, counts as success
  // and needs its own CoUninitialize.
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  // RPC_E_CHANGED_MODE means the thread already runs COM in another mode: COM can be used, but
  // this call added nothing to undo.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

void fail(const char* reason) { throw std::runtime_error(reason); }

bool all_opaque(const std::vector<uint32_t>& pixels) {
  return std::all_of(pixels.begin(), pixels.end(), [](uint32_t pixel) { return (pixel >> 24) == 0xFF; });
}

// The entry's image and text layer, steps that throw with the reason.
void fill_entry(ArtworkPackState& state, const ArtworkAsset& asset, ArtworkEntry& entry) {
  if (asset.ui_mapping.loading_layout)
    log_message(LogLevel::Debug,
                "Artwork loading UI mapping: name=%.128s scale=%.6f,%.6f offset=%.6f,%.6f; native progress "
                "follows useful-image crop",
                asset.name.c_str(), asset.ui_mapping.scale_x, asset.ui_mapping.scale_y,
                asset.ui_mapping.offset_x, asset.ui_mapping.offset_y);
  {
    // The inner block frees the PNG bytes and the decoded pixels before the text layer is
    // rendered.
    const std::vector<uint8_t> bytes =
        asset_pack::read_archive_member(*state.pack, asset.replacement_path, kArtworkImageBudget);
    // The digest comes before decoding, so bytes that do not match it never reach the decoder.
    if (sha256_hex(bytes.data(), bytes.size()) != asset.replacement_sha256)
      fail("Artwork replacement PNG SHA-256 differs");
    std::vector<uint32_t> pixels;
    if (!decode_png_with_wic(bytes.data(), bytes.size(), asset.replacement_width, asset.replacement_height,
                             pixels))
      fail("Artwork PNG decoding rejected");
    if (!all_opaque(pixels)) fail("Artwork background must be opaque");
    if (!upload_artwork_pixels(state.device, asset.replacement_width, asset.replacement_height, pixels.data(),
                               pixels.size(), entry.image))
      fail("Artwork image upload failed");
  }
  // This return is a success: text_layer stays null, and the draw then skips its text pass.
  if (asset.text_runs.empty()) return;
  ArtworkTextLayer layer;
  std::string reason;
  if (!render_artwork_text(asset.text_runs.data(), asset.text_runs.size(), entry.output_width,
                           entry.output_height, layer, reason))
    fail("Artwork text preparation failed");
  if (layer.width == 0 || layer.height == 0 || layer.pixels.empty()) return;
  if (!upload_artwork_pixels(state.device, layer.width, layer.height, layer.pixels.data(), layer.pixels.size(),
                             entry.text_layer))
    fail("Artwork text upload failed");
  entry.text_origin_x = layer.origin_x;
  entry.text_origin_y = layer.origin_y;
  entry.text_layer_width = layer.width;
  entry.text_layer_height = layer.height;
}

}  // namespace

void create_artwork_pack_state(ArtworkPackHolder& holder, IDirect3DDevice8* device) {
  // The old state goes first, so a failed allocation cannot leave the state of an earlier device
  // behind.
  holder.reset();
  try {
    auto state = std::make_unique<ArtworkPackState>();
    state->device = device;
    // replace_native_artwork compares this with the calling thread and refuses draws from another
    // one.
    state->owner_thread = GetCurrentThreadId();
    state->source_index.max_load_factor(1.0f);
    holder = std::move(state);
  } catch (...) {
    log_message(LogLevel::Error, "Artwork pack allocation failed; native image retained");
  }
}

ArtworkUiMapping artwork_entry_scale(const ArtworkPackHolder& holder) {
  return holder ? holder->ui_mapping : ArtworkUiMapping{};
}

ArtworkEntry* prepare_artwork_entry(ArtworkPackState& state, uint32_t asset_index, uint32_t output_width,
                                    uint32_t output_height) {
  for (ArtworkEntry& entry : state.entries) {
    if (entry.asset_index == asset_index && entry.output_width == output_width &&
        entry.output_height == output_height) {
      // A hit refreshes the stamp that eviction compares, so entries in use outlive idle ones.
      entry.last_use = ++state.use_counter;
      return &entry;
    }
  }
  // The range check must stay ahead of the rejected lookup, which uses the same index.
  if (asset_index >= state.assets.size() || state.rejected[asset_index]) return nullptr;
  // Making room before the new entry is built releases the old textures first. The evicted entry
  // stays gone even if the new one then fails.
  if (state.entries.size() >= kArtworkEntryCacheSize) {
    // min_element keeps the earlier of equal values.
    const auto oldest = std::min_element(
        state.entries.begin(), state.entries.end(),
        [](const ArtworkEntry& a, const ArtworkEntry& b) { return a.last_use < b.last_use; });
    state.entries.erase(oldest);
  }
  const ArtworkAsset& asset = state.assets[asset_index];
  try {
    ArtworkEntry entry;
    entry.asset_index = asset_index;
    entry.output_width = output_width;
    entry.output_height = output_height;
    entry.last_use = ++state.use_counter;
    fill_entry(state, asset, entry);
    // The entry joins the cache only once it is complete; a throw above destroys the local one
    // together with its textures. A later call may evict it, so callers should not keep the
    // returned pointer.
    state.entries.push_back(std::move(entry));
    const ArtworkEntry& cached = state.entries.back();
    log_message(LogLevel::Info,
                "Artwork pack entry cached: name=%s text_runs=%zu output=%ux%u text_layer=%ux%u origin=%u,%u "
                "cache=%zu/4",
                asset.name.c_str(), asset.text_runs.size(), output_width, output_height, cached.text_layer_width,
                cached.text_layer_height, cached.text_origin_x, cached.text_origin_y, state.entries.size());
    return &state.entries.back();
  } catch (const std::exception& error) {
    // The flag covers the asset at every output size, yet an entry cached earlier at another size
    // is still found, since the cache is searched first.
    state.rejected[asset_index] = true;
    log_message(LogLevel::Error, "Artwork pack entry rejected: name=%s reason=%.200s; native image retained",
                asset.name.c_str(), error.what());
    return nullptr;
  }
}

void cleanup_artwork_pack_at_reset(const ArtworkPackHolder& holder) {
  if (!holder) return;
  ArtworkPackState& state = *holder;
  state.ui_mapping = ArtworkUiMapping{};
  // Zero stands for no pending block. A nonzero value is a block whose deletion failed during a
  // draw, so it is tried once more here.
  if (state.pending_state_block != 0) {
    const HRESULT hr = state.device->DeleteStateBlock(state.pending_state_block);
    if (FAILED(hr))
      log_message(LogLevel::Error, "Artwork pack pending state cleanup failed at device reset: 0x%08lx",
                  static_cast<unsigned long>(hr));
    state.pending_state_block = 0;
  }
  state.entries.clear();
  state.backup_surface.reset();
  state.backup_texture.reset();
  state.backup_width = state.backup_height = state.backup_format = 0;
  // The counter can restart because no entry with an older stamp is left to compare with.
  state.use_counter = 0;
  state.disabled_until_reset = false;
  std::fill(std::begin(state.logged_identities), std::end(state.logged_identities), ArtworkResourceIdentity{});
  state.logged_identity_count = 0;
  for (std::string& path : state.logged_absent) path.clear();
  state.logged_absent_count = 0;
  // The vector keeps its length, one flag per asset index, because the asset table is not reloaded
  // here.
  state.rejected.assign(state.rejected.size(), false);
}

bool decode_png_with_wic(const uint8_t* bytes, size_t length, uint32_t width, uint32_t height,
                         std::vector<uint32_t>& pixels) {
  pixels.clear();
  if (bytes == nullptr || length == 0 || length > kArtworkImageBudget) return false;
  if (width == 0 || height == 0 || width > kLargestDecodedSide || height > kLargestDecodedSide) return false;
  // Declared ahead of the COM pointers so that it is destroyed after them; CoUninitialize must not
  // run while they still hold interfaces.
  ComApartment apartment;
  if (!apartment.usable()) return false;

  ComOwned<IWICImagingFactory> factory;
  {
    IWICImagingFactory* made = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&made))))
      return false;
    factory.reset(made);
  }
  ComOwned<IWICStream> stream;
  {
    IWICStream* made = nullptr;
    if (FAILED(factory->CreateStream(&made))) return false;
    stream.reset(made);
  }
  // The stream reads the caller's bytes in place; the decoder caches what it
  // needs before this function returns.
  if (FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes), static_cast<DWORD>(length)))) return false;
  ComOwned<IWICBitmapDecoder> decoder;
  {
    IWICBitmapDecoder* made = nullptr;
    if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad, &made)))
      return false;
    decoder.reset(made);
  }
  GUID container{};
  UINT frames = 0;
  if (FAILED(decoder->GetContainerFormat(&container)) || !IsEqualGUID(container, GUID_ContainerFormatPng))
    return false;
  // A single frame is required, so reading frame 0 covers the whole image.
  if (FAILED(decoder->GetFrameCount(&frames)) || frames != 1) return false;
  ComOwned<IWICBitmapFrameDecode> frame;
  {
    IWICBitmapFrameDecode* made = nullptr;
    if (FAILED(decoder->GetFrame(0, &made))) return false;
    frame.reset(made);
  }
  UINT frame_width = 0;
  UINT frame_height = 0;
  if (FAILED(frame->GetSize(&frame_width, &frame_height)) || frame_width != width || frame_height != height)
    return false;
  ComOwned<IWICFormatConverter> converter;
  {
    IWICFormatConverter* made = nullptr;
    if (FAILED(factory->CreateFormatConverter(&made))) return false;
    converter.reset(made);
  }
  // Bytes B, G, R, A read as one little-endian u32 give 0xAARRGGBB: 11 22 33 FF becomes
  // 0xFF332211.
  if (FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                                   0.0, WICBitmapPaletteTypeCustom)))
    return false;
  pixels.resize(static_cast<size_t>(width) * height);
  // For 1024 x 512 the stride is 4096 bytes and the buffer size 2097152.
  const UINT stride = width * 4;
  if (FAILED(converter->CopyPixels(nullptr, stride, stride * height, reinterpret_cast<BYTE*>(pixels.data())))) {
    pixels.clear();
    return false;
  }
  return true;
}

bool upload_artwork_pixels(IDirect3DDevice8* device, uint32_t width, uint32_t height, const uint32_t* pixels,
                           size_t count, OwnedTexture& texture) {
  // The copy below trusts width and height, so the count must match them exactly or it would read
  // past the pixels.
  if (pixels == nullptr || count != static_cast<size_t>(width) * height) return false;
  IDirect3DTexture8* made = nullptr;
  if (FAILED(device->CreateTexture(width, height, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &made)) ||
      made == nullptr)
    return false;
  // Ownership passes before the lock, so the later failure returns need no release of their own.
  texture.reset(made);
  D3DLOCKED_RECT locked{};
  if (FAILED(texture->LockRect(0, &locked, nullptr, 0))) return false;
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  // The pitch may exceed the row size. With a width of 1000 and a pitch of 4096, each row copies
  // 4000 bytes and row 2 starts at byte 8192.
  bool copied = locked.pBits != nullptr && locked.Pitch >= 0 && static_cast<size_t>(locked.Pitch) >= row_bytes;
  if (copied) {
    auto* target = static_cast<uint8_t*>(locked.pBits);
    for (uint32_t row = 0; row < height; ++row)
      std::memcpy(target + static_cast<size_t>(row) * static_cast<size_t>(locked.Pitch), pixels + row * width,
                  row_bytes);
  }
  // UnlockRect stands first in the condition so that it runs even when nothing was copied.
  return SUCCEEDED(texture->UnlockRect(0)) && copied;
}

}  // namespace vorla::artwork
