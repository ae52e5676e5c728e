/*
 * Executes IR operations on the Vulkan renderer and fills in their replies. Each operation enters
 * through execute, which fixes the session and insists on initialization, and is then dispatched
 * by its variant index to a handler. Handlers share the renderer, the resource registry and the
 * effect executor; several tell the effects about a coming change before they touch the renderer.
 * Attachment images are charged to a budget, which may sweep the registry and wait for the GPU
 * before it refuses. Closing tears these objects down in dependency order, and operations after it
 * throw.
 */
#include "runtime/vk/execution/vulkan_backend.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "runtime/core/log.h"
#include "runtime/ir/stream/backend_host.h"
#include "runtime/vk/same_bytes.h"
#include "runtime/vk/unproven_completion.h"
#include "runtime/vk/wsi_presenter.h"

namespace vorla::execution {
namespace {

// The largest size that a 32-bit byte count can hold; execute_create_buffer narrows to 32 bits
// after checking against it.
constexpr std::uint64_t kLargestBufferBytes = 0xFFFFFFFFull;

struct CreateImageFormat {
  VkFormat format;
  std::uint32_t aspect;
};

// Indexed by the IR's image format code.
constexpr CreateImageFormat kCreateImageFormats[] = {
    {VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_R8G8_SNORM, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_BC2_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_BC3_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT},
    {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
    {VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT},
};
// The IR's format code is used directly as an index, so a new code without a row here has to fail
// the build.
static_assert(std::size(kCreateImageFormats) == ir::kImageFormatCount);

// The renderer's texture rows come in the IR's order of colour formats.
constexpr bool texture_rows_follow_image_formats() {
  // capabilities() uses one code to index both tables, so a row out of order would advertise the
  // wrong format.
  for (std::size_t code = 0; code < std::size(vk::kVulkanTextureFormats); ++code) {
    if (vk::kVulkanTextureFormats[code].format != kCreateImageFormats[code].format) return false;
  }
  return true;
}
static_assert(texture_rows_follow_image_formats());

// Indexed by the bit position in the IR's usage mask. A mask of 3 has bits 0 and 1 set and gives
// sampled plus colour attachment usage.
constexpr std::uint32_t kCreateImageUsages[] = {
    VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT, VK_IMAGE_USAGE_TRANSFER_DST_BIT,
};

// Capability feature bits as the device reads them.
constexpr std::uint32_t kFeatureClipPlanes = 1u << 0;
constexpr std::uint32_t kFeatureOcclusionQueries = 1u << 1;
constexpr std::uint32_t kFeatureBresenhamLines = 1u << 2;
constexpr std::uint32_t kFeatureColorBlit = 1u << 3;
// The low half of the feature word holds flags and the high half the vertex stride limit: a limit
// of 2048 is stored as 0x08000000.
constexpr std::uint32_t kFeatureStrideShift = 16;

std::uint8_t presentation_sync_policy(std::uint8_t policy) {
  // Accepts 0, 1 and 2. Throwing here stops an unknown policy before it reaches the renderer.
  if (policy > 2) throw std::invalid_argument("Unknown presentation synchronization policy");
  return policy;
}

vk::ImageDescription native_image_description(const ir::ImageDescription& semantic) {
  const auto code = static_cast<std::size_t>(semantic.format);
  vk::ImageDescription description;
  description.width = semantic.width;
  description.height = semantic.height;
  description.mip_levels = semantic.mip_levels;
  description.samples = semantic.sample_count;
  // A code past the table gives VK_FORMAT_UNDEFINED with the colour aspect instead of reading
  // beyond its end.
  description.format = code < std::size(kCreateImageFormats) ? kCreateImageFormats[code].format : VK_FORMAT_UNDEFINED;
  description.aspect = code < std::size(kCreateImageFormats) ? kCreateImageFormats[code].aspect
                                                              : std::uint32_t{VK_IMAGE_ASPECT_COLOR_BIT};
  for (std::size_t bit = 0; bit < std::size(kCreateImageUsages); ++bit) {
    if ((semantic.usage >> bit) & 1u) description.usage |= kCreateImageUsages[bit];
  }
  // X8R8G8B8 shares its Vulkan format with another IR format, so this flag is what still tells the
  // two apart once the description is native.
  description.alpha_one = semantic.format == ir::ImageFormat::X8R8G8B8 ? 1 : 0;
  description.cube = semantic.image_type == ir::kImageTypeCube ? 1 : 0;
  // The native format stores two channels only. Components 2 and 3, which have no data of their
  // own, are set to read as one.
  if (semantic.format == ir::ImageFormat::V8U8) {
    description.swizzle[2] = VK_COMPONENT_SWIZZLE_ONE;
    description.swizzle[3] = VK_COMPONENT_SWIZZLE_ONE;
  }
  return description;
}

// The Direct3D depth format of a Reset's depth byte: none, D16, else D24S8.
std::uint32_t reset_depth_format(std::uint8_t depth) {
  constexpr std::uint32_t kD3dFormatD16 = 80;
  constexpr std::uint32_t kD3dFormatD24S8 = 75;
  // Maps 0 to 0, 1 to 80 and any other byte to 75. execute_reset refuses the value 3 before
  // calling this.
  if (depth == 0) return 0;
  return depth == 1 ? kD3dFormatD16 : kD3dFormatD24S8;
}

bool is_attachment_usage(std::uint8_t usage) {
  return (usage & (ir::kImageUsageColorAttachment | ir::kImageUsageDepthAttachment)) != 0;
}

}  // namespace

std::uint8_t present_reply_status(PresentStatus status) {
  switch (status) {
    case PresentStatus::Presented: return ir::kReplySuccess;
    case PresentStatus::Retry: return kReplyPresentNotReady;
    case PresentStatus::Rebuild: return kReplySwapchainRebuild;
    case PresentStatus::SurfaceLost: return kReplySurfaceLost;
    case PresentStatus::DeviceLost: return kReplyDeviceLost;
    case PresentStatus::Failed: break;
  }
  // Failed leaves the switch by its break, and a value outside the enumeration ends here as well,
  // so each input gets a defined reply status.
  return kReplyFailed;
}

VulkanBackend::VulkanBackend(std::shared_ptr<BackendHost> host) : host_(std::move(host)) {
  // The parameter has been moved from by now, so the member is tested. A back end without a host
  // is allowed and starts with no profiling set up here.
  if (host_) configure_profiling(host_->profiler());
}

VulkanBackend::~VulkanBackend() {
  // An exception leaving a destructor would end the process, so a failed close is logged instead.
  // After an explicit Close this call returns at once.
  try {
    close();
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "IR selected Vulkan close failed session=%llu: %s",
                static_cast<unsigned long long>(session_), error.what());
  }
}

std::unique_ptr<Backend> create_vulkan_backend(std::shared_ptr<BackendHost> host) {
  return std::make_unique<VulkanBackend>(std::move(host));
}

void VulkanBackend::execute(ir::Operation& operation, const std::shared_ptr<ResourceLease>* retained,
                            std::size_t retained_count, ir::Reply& reply) {
  if (closed_) throw std::logic_error("IR Vulkan backend is closed");
  if (operation.valueless_by_exception()) throw std::bad_variant_access();
  // The first operation fixes the session, even if the initialization check below then rejects
  // that operation. session_ is assigned after the registry has accepted the value, so a throw
  // there leaves it unset.
  if (session_ == 0) {
    const std::uint64_t session = std::visit([](const auto& record) { return record.header.session; }, operation);
    resources_.check_resource_session(session);
    session_ = session;
  }
  // The handlers use native_ and effects_ without testing them, and both are made during
  // initialization. This check is what makes that valid.
  if (!initialized_ && operation.index() != ir::kAlternativeIndex<ir::Initialize>) {
    throw std::logic_error("Selected renderer requires IR initialization");
  }
  dispatch_ir_operation(operation, SourceLifetimes(retained, retained_count), reply);
}

void VulkanBackend::dispatch_ir_operation(ir::Operation& operation, SourceLifetimes lifetimes, ir::Reply& reply) {
  switch (operation.index()) {
    case ir::kAlternativeIndex<ir::Draw>: {
      // The effects hear of the draw before its targets are selected, while the previous
      // attachments are still bound.
      notify_effects(effect_phase::kDraw);
      const ir::Draw& draw = std::get<ir::Draw>(operation);
      // A draw names its own targets: it must not land in whatever an
      // earlier clear or draw left bound.
      select_backend_attachments(draw.targets, false);
      return native_->execute_native_draw(draw);
    }
    case ir::kAlternativeIndex<ir::BindSamples>:
      return native_->execute_sampled_bindings(std::get<ir::BindSamples>(operation));
    case ir::kAlternativeIndex<ir::Present>:
      return execute_present(std::get<ir::Present>(operation), reply);
    case ir::kAlternativeIndex<ir::Close>:
      return close();
    case ir::kAlternativeIndex<ir::Initialize>:
      return execute_initialize(std::get<ir::Initialize>(operation), reply);
    case ir::kAlternativeIndex<ir::Configure>:
      notify_effects(effect_phase::kConfigure);
      execute_configure(std::get<ir::Configure>(operation).execution_policy);
      return install_effect_objects();
    case ir::kAlternativeIndex<ir::CreateBuffer>:
      return execute_create_buffer(std::get<ir::CreateBuffer>(operation), lifetimes, reply);
    case ir::kAlternativeIndex<ir::CreateImage>:
      return execute_create_image(std::get<ir::CreateImage>(operation), lifetimes, reply);
    case ir::kAlternativeIndex<ir::CreateInputLayout>:
      return execute_create_input_layout(std::get<ir::CreateInputLayout>(operation), lifetimes, reply);
    case ir::kAlternativeIndex<ir::Clear>:
      return execute_clear(std::get<ir::Clear>(operation));
    case ir::kAlternativeIndex<ir::Transfer>:
      return execute_transfer(std::get<ir::Transfer>(operation), lifetimes, reply);
    case ir::kAlternativeIndex<ir::UploadBuffer>:
      return execute_upload_buffer(std::get<ir::UploadBuffer>(operation), lifetimes, reply);
    case ir::kAlternativeIndex<ir::UploadImage>:
      return execute_upload_image(std::get<ir::UploadImage>(operation), lifetimes, reply);
    case ir::kAlternativeIndex<ir::Readback>:
      return execute_readback(std::get<ir::Readback>(operation), reply);
    case ir::kAlternativeIndex<ir::Reset>:
      return execute_reset(std::get<ir::Reset>(operation), reply);
    case ir::kAlternativeIndex<ir::ReleaseResource>:
      notify_effects(effect_phase::kRelease);
      return resources_.release_native_resource(std::get<ir::ReleaseResource>(operation).resource);
    case ir::kAlternativeIndex<ir::BindTargets>:
      // Forced, unlike the selection for a draw: an explicit bind reaches the renderer even when
      // the same slices are bound already.
      select_backend_attachments(std::get<ir::BindTargets>(operation).targets, true);
      reply.result = runtime_snapshot();
      return;
    case ir::kAlternativeIndex<ir::Recording>:
      return execute_recording(std::get<ir::Recording>(operation), reply);
    case ir::kAlternativeIndex<ir::Inspect>:
      return execute_inspect(std::get<ir::Inspect>(operation), reply);
    case ir::kAlternativeIndex<ir::EffectScope>:
      return execute_effect_scope(std::get<ir::EffectScope>(operation), reply);
    case ir::kAlternativeIndex<ir::CreateProgram>:
      return execute_create_program(std::get<ir::CreateProgram>(operation), lifetimes, reply);
    case ir::kAlternativeIndex<ir::Effect>:
      return execute_effect(std::get<ir::Effect>(operation), reply);
    // The IR's Query carries nothing to act on; buffer writes are never
    // issued.
    case ir::kAlternativeIndex<ir::Query>:
    case ir::kAlternativeIndex<ir::WriteBuffer>:
      reply.status = ir::kReplyBackendRefusal;
      return;
    default:
      throw std::bad_variant_access();
  }
}

void VulkanBackend::execute_initialize(const ir::Initialize& operation, ir::Reply& reply) {
  // A repeated Initialize is answered with a refusal and changes nothing. After a failed attempt
  // the flag is still false, so that attempt does not count as the first.
  if (initialized_) {
    reply.status = ir::kReplyRefusedCommand;
    return;
  }
  // Budget limits and renderer settings are applied before the session is made, so they already
  // hold while initialize_session runs.
  execute_configure(operation.execution_policy);
  configure_profiling(profiler_);
  if (host_) renderer_.attach_disk_cache(host_->configuration().disk_cache_root.c_str());
  const std::uint8_t policy = presentation_sync_policy(operation.presentation.present_policy);
  const ir::PresentationHostToken& token = operation.presentation.host_surface;
  std::optional<PresentationTarget> target;
  // The token is empty only when its three fields are all zero. The renderer then gets a null
  // target, and no host is needed.
  if ((token.session | token.identity | token.generation) != 0) {
    if (!host_) throw std::runtime_error("Unknown presentation host token");
    const PresentationHostEntry entry =
        host_->resolve_presentation_host(PresentationHostToken{token.session, token.identity, token.generation});
    target.emplace();
    target->window = static_cast<HWND__*>(entry.window);
    target->monitor = static_cast<HMONITOR__*>(entry.monitor);
    target->vsync = policy;
    target->exclusive = operation.presentation.exclusive != 0;
    target->fps_limit = operation.presentation.frame_limit;
    target->owner = entry.observation;
  }
  if (!renderer_.initialize_session(operation.width, operation.height, target ? &*target : nullptr)) {
    throw std::runtime_error("IR Vulkan initialization failed");
  }
  presentation_ = operation.presentation;
  install_effect_objects();
  // The native executor is given a bare pointer to the effect executor, so the effects must be
  // made first and outlive it. close() resets the two in the opposite order.
  effects_ = create_effect_executor(renderer_, resources_, session_);
  native_ = std::make_unique<NativeExecutor>(renderer_, resources_, effects_.get());
  // Backbuffer format 1 asks for XRGB, which is reached by a reset right after creation: no depth
  // format, zero samples and the last argument true.
  if (operation.backbuffer_format == 1 &&
      !renderer_.reset_backbuffer(operation.width, operation.height, 0, policy, operation.presentation.exclusive != 0,
                                  0, true)) {
    throw std::runtime_error("IR initial XRGB backbuffer failed");
  }
  // Must follow the optional reset above, which can replace the images that are remembered here.
  remember_backbuffer();
  // Only a session that finished every step takes operations.
  initialized_ = true;
  reply.result = runtime_snapshot();
}

void VulkanBackend::remember_backbuffer() {
  // A current binding decides both images, so one without depth leaves the remembered depth empty
  // instead of falling back to the renderer's. These references are later what an empty Present
  // resolves to.
  const std::shared_ptr<vk::AttachmentBinding>& binding = renderer_.current_binding();
  backbuffer_color_ = binding ? binding->color.image : renderer_.backbuffer();
  backbuffer_depth_ = binding ? binding->depth.image : renderer_.backbuffer_depth();
}

void VulkanBackend::execute_reset(const ir::Reset& operation, ir::Reply& reply) {
  if (operation.depth_format == 3) {
    reply.status = ir::kReplyBackendRefusal;
    return;
  }
  // Without a presentation of its own, the Reset reuses the stored one. The reference may then
  // name presentation_ itself, and the assignment further down is a harmless self-assignment.
  const ir::PresentationPolicy& presentation = operation.has_presentation ? operation.presentation : presentation_;
  // Has to run while presentation_ still holds the old token, because present_to compares against
  // it.
  if (!present_to(presentation.host_surface)) {
    reply.status = ir::kReplyBackendRefusal;
    return;
  }
  // A Reset without a presentation carries only an interval: zero gives policy 0 and any other
  // value gives policy 1.
  const std::uint32_t policy = operation.has_presentation ? presentation_sync_policy(presentation.present_policy)
                                                          : (operation.presentation_interval != 0 ? 1u : 0u);
  notify_effects(effect_phase::kReset);
  // One sample is passed to the renderer as 0, while other counts go through unchanged: 1 becomes
  // 0 and 4 stays 4.
  const std::uint32_t samples = operation.sample_count == 1 ? 0 : operation.sample_count;
  if (!renderer_.reset_backbuffer(operation.width, operation.height, reset_depth_format(operation.depth_format), policy,
                                  presentation.exclusive != 0, samples, operation.backbuffer_format == 1)) {
    throw std::runtime_error("IR backbuffer reset failed");
  }
  // The policy and the epoch are stored only once the renderer has accepted the reset, so a failed
  // one leaves both at their former values.
  presentation_ = presentation;
  device_epoch_ = operation.next_device_epoch;
  if (effects_) effects_->effects_note_reset(device_epoch_);
  remember_backbuffer();
  // Runs after the remembered images have been replaced, so this back end's own references to the
  // old backbuffer no longer keep it alive during the sweep.
  resources_.retire_native_resources(kRetirementSweep);
  reply.result = runtime_snapshot();
}

bool VulkanBackend::present_to(const ir::PresentationHostToken& token) {
  const ir::PresentationHostToken& kept = presentation_.host_surface;
  // The token already in use succeeds without asking the host, which also covers a session without
  // presentation that is reset with an empty token.
  if (token.session == kept.session && token.identity == kept.identity && token.generation == kept.generation) {
    return true;
  }
  // Another registered window (a Reset may name a new device window) takes
  // the presentation over; a session made without presentation gains none.
  const bool kept_empty = (kept.session | kept.identity | kept.generation) == 0;
  const bool token_empty = (token.session | token.identity | token.generation) == 0;
  if (kept_empty || token_empty || !host_) return false;
  PresentationHostEntry entry;
  try {
    entry = host_->resolve_presentation_host(PresentationHostToken{token.session, token.identity, token.generation});
  } catch (const std::invalid_argument&) {
    // A token the host does not know becomes a false result, which execute_reset answers as a
    // refusal. Other exceptions still propagate.
    return false;
  }
  return renderer_.move_presentation(static_cast<HWND__*>(entry.window), entry.observation);
}

void VulkanBackend::execute_configure(const ir::ExecutionPolicy& policy) {
  // Fields the IR record does not carry keep their defaults; zero limits
  // (never sent by the validated IR) keep the current ones.
  if (policy.attachment_budget_bytes != 0) budget_->byte_limit.store(policy.attachment_budget_bytes);
  if (policy.attachment_budget_count != 0) budget_->charge_limit.store(policy.attachment_budget_count);
  renderer_.set_gtao_settings(vk::gtao_settings_of(policy));
  renderer_.set_anisotropy_settings(policy.anisotropy_override != 0, policy.native_max_anisotropy != 0);
  // The overlay switch: the detailed overlay measures the thread that owns
  // the device; without one named, the diagnostics draw the compact overlay.
  const std::uint32_t owner = host_ ? host_->configuration().owner_thread : 0;
  // Both conditions must hold for the detailed overlay. With ao_debug at 1 and no owner thread,
  // the other branch runs and turns the diagnostics on; with ao_debug at 0 it turns them off.
  if (policy.ao_debug != 0 && owner != 0) {
    renderer_.set_performance_overlay(owner);
  } else {
    renderer_.set_framebuffer_diagnostics(policy.ao_debug != 0);
  }
}

// Installing an effect object needs an idle renderer, and the device sends
// Configure without waiting, mid-frame (an overlay switch): only a change of
// the host's objects is installed, so an unchanged Configure never touches
// a recording renderer.
void VulkanBackend::install_effect_objects() {
  if (!host_) return;
  if (host_->worker_effect() != renderer_.worker_effect()) renderer_.set_worker_effect(host_->worker_effect());
  if (host_->program_effect() != renderer_.program_effect()) {
    renderer_.configure_program_effect(host_->program_effect());
  }
}

void VulkanBackend::configure_profiling(Profiler* profiler) {
  // Kept so that execute_initialize can apply the same profiler again just before the session is
  // made. The pointer may be null.
  profiler_ = profiler;
  renderer_.apply_profiling_settings(profiler);
}

void VulkanBackend::execute_present(const ir::Present& operation, ir::Reply& reply) {
  notify_effects(effect_phase::kPresent);
  PresentStatus status = PresentStatus::Failed;
  // An empty identity stands for the remembered backbuffer, while any other must resolve in the
  // registry.
  std::shared_ptr<vk::ImageResource> image =
      ir::is_empty(operation.image) ? backbuffer_color_ : resources_.resolve_image_owner(operation.image);
  // Naming the backbuffer explicitly takes the same path as leaving the image empty. Another image
  // is presented from its first mip level and layer, with the image itself passed along as owner.
  if (!image || image == backbuffer_color_) {
    status = renderer_.present(operation.present_flag);
  } else {
    vk::ImageSlice slice{image, 0, 0};
    status = renderer_.present_owned_source(slice, operation.present_flag, image);
  }
  // A surface the presenter could make again costs one frame, not the
  // device: the game sees a swapchain rebuild.
  if (status == PresentStatus::SurfaceLost && renderer_.recover_presentation_surface()) {
    status = PresentStatus::Rebuild;
  }
  reply.status = present_reply_status(status);
}

ir::Capabilities VulkanBackend::capabilities() const {
  ir::Capabilities answer;
  const VulkanDispatch& api = renderer_.api();
  const VkPhysicalDevice physical = renderer_.physical_device();
  // Without a device or the needed entry points the answer keeps its defaults, so asking before
  // the renderer is ready is not an error.
  if (physical == VK_NULL_HANDLE || api.vkGetPhysicalDeviceProperties == nullptr ||
      api.vkGetPhysicalDeviceFormatProperties == nullptr || api.vkGetPhysicalDeviceFeatures == nullptr) {
    return answer;
  }
  VkPhysicalDeviceProperties properties{};
  api.vkGetPhysicalDeviceProperties(physical, &properties);
  VkPhysicalDeviceFeatures features{};
  api.vkGetPhysicalDeviceFeatures(physical, &features);
  const VkPhysicalDeviceLimits& limits = properties.limits;
  for (std::size_t code = 0; code < std::size(kCreateImageFormats); ++code) {
    // A texture format is advertised only when the renderer's own check
    // (compression and linear filtering included) would create it.
    if (code < std::size(vk::kVulkanTextureFormats)) {
      // Each code sets the bit of the same number, so format code 3 sets bit 3, value 8.
      if (renderer_.format_supported(vk::kVulkanTextureFormats[code].d3d_format)) answer.format_bits |= 1u << code;
      continue;
    }
    VkFormatProperties format{};
    api.vkGetPhysicalDeviceFormatProperties(physical, kCreateImageFormats[code].format, &format);
    // Codes past the texture rows are the depth formats, for which being usable as an attachment
    // with optimal tiling is the whole test.
    const std::uint32_t needed = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if ((format.optimalTilingFeatures & needed) == needed) answer.format_bits |= 1u << code;
  }
  // Vulkan gives each sample count the bit of its own value. Colour 0x0F and depth 0x05 leave
  // 0x05, meaning 1 and 4 samples, since a count must work for both attachments. The mask covers 1
  // to 64.
  answer.sample_bits = limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts & 0x7Fu;
  // One extent is reported for several uses, so the smallest limit wins: 2D images, cube faces and
  // both framebuffer dimensions.
  answer.max_image_extent = std::min({limits.maxImageDimension2D, limits.maxImageDimensionCube,
                                      limits.maxFramebufferWidth, limits.maxFramebufferHeight});
  answer.max_anisotropy = static_cast<std::uint32_t>(limits.maxSamplerAnisotropy);
  if (features.shaderClipDistance) answer.feature_bits |= kFeatureClipPlanes;
  if (renderer_.precise_occlusion()) answer.feature_bits |= kFeatureOcclusionQueries;
  if (renderer_.bresenham_lines()) answer.feature_bits |= kFeatureBresenhamLines;
  VkFormatProperties bgra{};
  api.vkGetPhysicalDeviceFormatProperties(physical, VK_FORMAT_B8G8R8A8_UNORM, &bgra);
  const std::uint32_t blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                             VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  // All three features are required together: blit source, blit destination and linear filtering.
  // A format with two of them is not advertised.
  if ((bgra.optimalTilingFeatures & blit) == blit) answer.feature_bits |= kFeatureColorBlit;
  // Capped at 0xFFFF so that the shifted value fits in the upper 16 bits. Without the cap a larger
  // limit would lose its high bits.
  answer.feature_bits |= std::min<std::uint32_t>(limits.maxVertexInputBindingStride, 0xFFFFu) << kFeatureStrideShift;
  return answer;
}

void VulkanBackend::execute_inspect(const ir::Inspect& operation, ir::Reply& reply) {
  switch (operation.inspection) {
    case ir::kInspectResource:
      // Superseded revisions are not accepted here, so an inspection has to name the current one.
      reply.result = created_resource(resources_.resolve_native_resource(operation.resource, false));
      return;
    case ir::kInspectRuntime:
      reply.result = runtime_snapshot();
      return;
    case ir::kInspectMemory:
      reply.result = ir::MemoryValue{renderer_.available_texture_memory()};
      return;
    default:
      // An inspection code without its own case is answered with the capabilities.
      reply.result = capabilities();
      return;
  }
}

// Returns a copy. The create handlers take it before they move the record into the registry, as
// the moved-from record could no longer answer.
ir::ResourceInfo VulkanBackend::created_resource(const NativeResourceRecord& record) { return record.description; }

void VulkanBackend::execute_create_buffer(const ir::CreateBuffer& operation, SourceLifetimes lifetimes,
                                          ir::Reply& reply) {
  // Checked before the narrowing below. A size of 0x100000000 would otherwise become 0 and give a
  // buffer that does not match its description.
  if (operation.byte_size > kLargestBufferBytes) {
    reply.status = ir::kReplyBackendRefusal;
    return;
  }
  NativeResourceRecord record;
  record.description.resource = operation.resource;
  record.description.byte_extent = operation.byte_size;
  record.source = find_native_entry_by_key(operation.resource, lifetimes);
  const auto bytes = static_cast<std::uint32_t>(operation.byte_size);
  std::shared_ptr<vk::PrimitiveRenderer::Buffer> buffer = renderer_.create_resident_buffer(bytes, bytes);
  if (!buffer) {
    // Failing to make the buffer has its own status, apart from the refusal given above for a size
    // that is out of range.
    reply.status = kReplyNotCreated;
    return;
  }
  if (operation.initial_bytes != 0 && buffer->mapped != nullptr) {
    std::memcpy(buffer->mapped, operation.initial_data, operation.initial_bytes);
  }
  record.storage = std::make_shared<NativeBufferVersion>();
  record.storage->buffer = std::move(buffer);
  reply.result = created_resource(record);
  resources_.publish_native_resource(std::move(record));
}

void VulkanBackend::execute_create_input_layout(const ir::CreateInputLayout& operation, SourceLifetimes lifetimes,
                                                ir::Reply& reply) {
  NativeResourceRecord record;
  create_native_input_layout(record, renderer_, operation, lifetimes);
  // An empty list describes no input: nothing is published.
  if (record.attributes.empty()) {
    reply.status = ir::kReplyBackendRefusal;
    return;
  }
  reply.result = created_resource(record);
  resources_.publish_native_resource(std::move(record));
}

void VulkanBackend::execute_create_program(const ir::CreateProgram& operation, SourceLifetimes lifetimes,
                                           ir::Reply& reply) {
  NativeResourceRecord record;
  create_native_program(record, renderer_, resources_, operation, lifetimes);
  // One program object of the three is enough. With none, the operation is refused and the record
  // is dropped without being published.
  if (!record.vertex_program && !record.pixel_program && !record.linked_program) {
    reply.status = ir::kReplyBackendRefusal;
    return;
  }
  reply.result = created_resource(record);
  resources_.publish_native_resource(std::move(record));
}

void VulkanBackend::execute_create_image(const ir::CreateImage& operation, SourceLifetimes lifetimes,
                                         ir::Reply& reply) {
  NativeResourceRecord record;
  record.description.resource = operation.resource;
  record.description.image = operation.description;
  record.source = find_native_entry_by_key(operation.resource, lifetimes);
  // The counter and the flag are both changed by charge(). Noting them before the allocation lets
  // the code below tell a budget refusal, a failed GPU wait and any other failure apart.
  const std::uint64_t refusals_before = budget_->refusals.load();
  pressure_failed_ = false;
  const vk::ImageDescription description = native_image_description(operation.description);
  const bool attachment = is_attachment_usage(operation.description.usage);
  std::shared_ptr<vk::ImageResource> image = attachment ? renderer_.create_attachment_image(description, this)
                                                        : renderer_.create_image(description, true, nullptr);
  // Tested before the image, because a failed GPU wait is an error of the session and must not be
  // reported as an ordinary refusal.
  if (pressure_failed_) throw std::runtime_error("IR attachment pressure GPU retirement failed");
  if (!image) {
    // An unchanged counter means the budget did not refuse, so the failure lies elsewhere and is a
    // backend refusal. If the counter rose, the reply is kReplyNotCreated and the pressure is
    // logged.
    if (budget_->refusals.load() == refusals_before) {
      reply.status = ir::kReplyBackendRefusal;
      return;
    }
    reply.status = kReplyNotCreated;
    const AttachmentBudgetSnapshot budget = budget_snapshot(*budget_);
    log_error_thinned("IR attachment allocation pressure",
                      "IR attachment allocation pressure: bytes=%llu/%llu objects=%llu/%llu waits=%llu",
                static_cast<unsigned long long>(budget.charged_bytes),
                static_cast<unsigned long long>(budget.byte_limit),
                static_cast<unsigned long long>(budget.live_charges),
                static_cast<unsigned long long>(budget.charge_limit),
                static_cast<unsigned long long>(budget.pressure_retirements));
    return;
  }
  // Done before publication, so a tracking overflow throws without leaving an entry in the
  // registry.
  if (attachment) track_attachment(image);
  // The extent reported for an image is the size of its allocation, not a figure computed from
  // width, height and format.
  record.description.byte_extent = image->allocation_bytes;
  record.image = std::move(image);
  reply.result = created_resource(record);
  resources_.publish_native_resource(std::move(record));
}

void VulkanBackend::track_attachment(const std::shared_ptr<vk::ImageResource>& image) {
  // Expired entries are removed first, so the limit applies to images that are still alive.
  compact_attachment_tracking();
  if (tracked_count_ >= kTrackedAttachments) throw std::runtime_error("IR attachment quota tracking overflow");
  tracked_[tracked_count_++] = image;
}

void VulkanBackend::compact_attachment_tracking() {
  std::uint32_t kept = 0;
  // Moves living entries down and keeps their order. With A alive, B expired and C alive, C moves
  // to slot 1 and the count becomes 2.
  for (std::uint32_t i = 0; i < tracked_count_; ++i) {
    if (tracked_[i].expired()) continue;
    // A weak reference moved onto itself would come out empty.
    if (i != kept) tracked_[kept] = std::move(tracked_[i]);
    ++kept;
  }
  // Clears the slots past the new count, so that expired references left there do not hold on to
  // their control blocks.
  for (std::uint32_t i = kept; i < tracked_count_; ++i) tracked_[i].reset();
  tracked_count_ = kept;
}

std::shared_ptr<void> VulkanBackend::charge(std::uint64_t bytes) {
  AttachmentBudget::State& state = *budget_;
  // A request larger than the byte limit can never fit, so it goes straight to the refusal. With a
  // limit of 100 and 90 charged, a request for 20 is worth a sweep and one for 120 is not.
  if (!budget_admits(state, bytes) && bytes <= state.byte_limit.load()) {
    // The cheap step comes first: a registry sweep may drop the last references to images and
    // needs no wait for the GPU.
    resources_.retire_native_resources(kRetirementSweep);
    compact_attachment_tracking();
    if (!budget_admits(state, bytes)) {
      std::uint64_t count = 0;
      std::uint64_t reclaimable_bytes = 0;
      for (std::uint32_t i = 0; i < tracked_count_; ++i) {
        const std::shared_ptr<vk::ImageResource> image = tracked_[i].lock();
        // Waiting can help only for an image that the renderer still retains and that no wanted
        // registry entry holds. An image the IR still wants would survive the wait.
        if (image && renderer_.is_image_retained(image) && !resources_.holds_live_image(image.get())) {
          ++count;
          reclaimable_bytes += image->allocation_bytes;
        }
      }
      // Stalling on the GPU is costly, so it happens only if the reclaimable images could make
      // enough room for this request.
      if (pressure_retirement_could_admit(budget_snapshot(state), count, reclaimable_bytes, bytes)) {
        const std::uint64_t released_before = state.charges_released.load();
        bool synchronized = false;
        try {
          // The effects are told before the wait, so that they can react while the renderer is
          // still to be synchronized.
          notify_effects(effect_phase::kAttachmentPressure);
          synchronized = renderer_.synchronize_resources();
        } catch (...) {
          // Set before rethrowing, so execute_create_image can recognise the failure even if the
          // exception does not travel all the way up to it.
          pressure_failed_ = true;
          throw;
        }
        if (!synchronized) {
          pressure_failed_ = true;
          // Returns without raising the refusal counter. pressure_failed_ reports this case, and
          // the creation handler tests it first.
          return {};
        }
        // The sweep is repeated because images retained until the synchronization may now be free
        // to go. The tracking list is then compacted to match.
        resources_.retire_native_resources(kRetirementSweep);
        compact_attachment_tracking();
        state.pressure_retirements.fetch_add(1);
        // Adds just the charges released during this attempt: a counter going from 40 to 43
        // contributes 3.
        state.released_by_pressure.fetch_add(state.charges_released.load() - released_before);
      }
    }
  }
  // Each path that has not returned yet ends in this test, so a charge is made only if the budget
  // admits it now, whatever was swept before.
  if (budget_admits(state, bytes)) return std::make_shared<AttachmentBudget::Charge>(budget_, bytes);
  state.refusals.fetch_add(1);
  return {};
}

void VulkanBackend::select_backend_attachments(const ir::AttachmentTargets& targets, bool forced) {
  // Most draws name the targets of the draw before them. A weak reference
  // keeps its binding's control block, so an equal owner is that binding.
  const std::shared_ptr<vk::AttachmentBinding>& bound = renderer_.current_binding();
  // Equal targets alone are not enough for the shortcut. A changed registry revision could resolve
  // the same identities to other images, and the renderer may have switched its binding since the
  // entry was stored.
  if (!forced && bound_targets_.valid && bound_targets_.registry_revision == resources_.revision() &&
      !bound_targets_.binding.owner_before(bound) && !bound.owner_before(bound_targets_.binding) &&
      vk::same_bytes(bound_targets_.targets, targets)) {
    return;
  }
  // Dropped before the lookups, which may throw, so a failed selection leaves no remembered
  // targets for a later draw to trust.
  bound_targets_.valid = false;
  const std::shared_ptr<vk::ImageResource> color = resources_.resolve_image_owner(targets.color);
  const std::shared_ptr<vk::ImageResource> depth = resources_.resolve_image_owner(targets.depth_stencil);
  const vk::ImageSlice color_slice{color, targets.color_mip, targets.color_layer};
  const vk::ImageSlice depth_slice{depth, targets.depth_mip, targets.depth_layer};
  const std::shared_ptr<vk::AttachmentBinding>& current = renderer_.current_binding();
  const auto same = [](const vk::ImageSlice& a, const vk::ImageSlice& b) {
    return a.image == b.image && a.level == b.level && a.layer == b.layer;
  };
  // Compares the resolved images and not the identities, so different names for the slices already
  // bound need no new selection.
  const bool unchanged = current && same(current->color, color_slice) && same(current->depth, depth_slice);
  if (!forced && unchanged) {
    // The shortcut is filled here and not after a new selection. The first draw that repeats the
    // targets therefore still resolves them once, and later ones return early.
    bound_targets_ = {targets, resources_.revision(), current, true};
    return;
  }
  // Effects are notified while the old attachments are still selected, and only when a selection
  // will really follow.
  notify_effects(effect_phase::kTargets);
  if (!renderer_.select_attachments(color_slice, depth_slice)) {
    throw std::runtime_error("IR attachment selection failed");
  }
}

ir::RuntimeSnapshot VulkanBackend::runtime_snapshot() {
  ir::RuntimeSnapshot snapshot;
  // Both descriptions start from the result for a null image, which is what a snapshot keeps for
  // an attachment that is not bound.
  snapshot.color_description = image_semantic_format(nullptr);
  snapshot.depth_description = image_semantic_format(nullptr);
  if (const std::shared_ptr<vk::AttachmentBinding>& binding = renderer_.current_binding()) {
    if (binding->color.image) {
      // The renderer's image is given an identity by the registry here, so taking a snapshot can
      // change the registry and is not a pure read.
      snapshot.targets.color = resources_.publish_image(binding->color.image);
      snapshot.targets.color_mip = binding->color.level;
      snapshot.targets.color_layer = binding->color.layer;
      snapshot.color_description = image_semantic_format(binding->color.image.get());
    }
    if (binding->depth.image) {
      snapshot.targets.depth_stencil = resources_.publish_image(binding->depth.image);
      snapshot.targets.depth_mip = binding->depth.level;
      snapshot.targets.depth_layer = binding->depth.layer;
      snapshot.depth_description = image_semantic_format(binding->depth.image.get());
    }
  }
  snapshot.recording = renderer_.recording() ? 1 : 0;
  // Zero is reserved for not recording. While recording, a frame serial of 0 is reported as 1 to
  // keep the two cases distinct.
  snapshot.recording_epoch = renderer_.recording() ? std::max<std::uint64_t>(renderer_.frame_serial(), 1) : 0;
  return snapshot;
}

bool VulkanBackend::ensure_recording() { return begin_recording(renderer_); }

void VulkanBackend::execute_recording(const ir::Recording& operation, ir::Reply& reply) {
  // 0 begins recording, 1 and 2 both submit, and 3 waits for the renderer's resources. Other
  // actions do no work and still answer with a snapshot.
  switch (operation.action) {
    case 0:
      if (!ensure_recording()) throw std::runtime_error("IR begin failed");
      break;
    case 1:
    case 2:
      notify_effects(effect_phase::kRecording);
      if (!renderer_.submit_resources()) throw std::runtime_error("IR submit failed");
      break;
    case 3:
      notify_effects(effect_phase::kRecording);
      if (!renderer_.synchronize_resources()) throw std::runtime_error("IR resource retirement failed");
      // Follows the synchronization, so entries are swept once the GPU work submitted before is
      // done with.
      resources_.retire_native_resources(kRetirementSweep);
      break;
    default:
      break;
  }
  reply.result = runtime_snapshot();
}

void VulkanBackend::execute_effect_scope(const ir::EffectScope& operation, ir::Reply& reply) {
  switch (operation.scope_action) {
    case ir::kScopeActionBoundary:
      // A frame that was not supplied is passed as null, so the renderer does not mistake the
      // record's unset fields for data.
      if (!renderer_.enter_effect_scope(operation.scope_phase, operation.has_ao_frame ? &operation.ao_frame : nullptr,
                                        operation.scope_value)) {
        throw std::runtime_error("IR effect scope failed");
      }
      return;
    case ir::kScopeActionFinish:
      if (!renderer_.replay_deferred_effects(operation.boundary_phase, "IR effect boundary")) {
        throw std::runtime_error("IR effect finish failed");
      }
      return;
    default:
      // Failure of this action is answered as a refusal, whereas the boundary and finish actions
      // throw.
      if (!renderer_.compose_gtao(operation.ao_frame, operation.clear_depth,
                                  operation.has_camera ? operation.camera_rows : nullptr, operation.ao_word,
                                  operation.ao_word2)) {
        reply.status = ir::kReplyBackendRefusal;
      }
      return;
  }
}

void VulkanBackend::execute_effect(const ir::Effect& operation, ir::Reply& reply) {
  if (!operation.command) throw std::invalid_argument("Effect operation carries no command");
  auto answer = std::make_shared<ir::EffectReply>(effects_->consume_effect_command(*operation.command));
  // kEffectFailed maps to a failed reply and any other status except kEffectDone to a refusal. The
  // effect's own answer is attached in each case, so the caller can read the detail.
  if (answer->status == ir::kEffectFailed) {
    reply.status = kReplyFailed;
  } else if (answer->status != ir::kEffectDone) {
    reply.status = ir::kReplyBackendRefusal;
  }
  reply.result = std::shared_ptr<const ir::EffectReply>(std::move(answer));
}

void VulkanBackend::notify_effects(std::uint8_t phase) {
  // Before initialization and after closing there is no effect executor, and the notice is simply
  // dropped.
  if (effects_) effects_->notify_effects(phase);
}

std::shared_ptr<const DiagnosticsSnapshot> VulkanBackend::observe_resource(const ir::ResourceRef& resource) {
  DiagnosticsSnapshot snapshot = snapshot_timing_ledger(renderer_, session_, device_epoch_, resource, false);
  snapshot.budget = budget_snapshot(*budget_);
  snapshot.budget_present = 1;
  // An empty reference asks for the renderer and budget state alone and leaves resource_present at
  // zero.
  if (!ir::is_empty(resource)) {
    const NativeResourceRecord& record = resources_.resolve_native_resource(resource, false);
    if (!record.storage || !record.storage->buffer) {
      throw std::invalid_argument("Resource observation requires a resident native buffer");
    }
    const vk::PrimitiveRenderer::Buffer& buffer = *record.storage->buffer;
    snapshot.resource = resource;
    snapshot.resource_frame = renderer_.frame_serial();
    snapshot.buffer_bytes = buffer.logical_bytes;
    snapshot.buffer_offset = 0;
    // The handle is stored as a plain number. It identifies the buffer but does not keep it alive
    // for the snapshot's holder.
    snapshot.buffer_handle = reinterpret_cast<std::uint64_t>(buffer.handle);
    snapshot.resource_present = 1;
  }
  return std::make_shared<const DiagnosticsSnapshot>(std::move(snapshot));
}

void VulkanBackend::record_timing_event(std::span<const std::uint8_t> event) { apply_renderer_setting(renderer_, event); }

void VulkanBackend::advance_resource_version(NativeResourceRecord record, const NativeResourceIdentity& successor,
                                             SourceLifetimes lifetimes, bool discard_allowed) {
  // The qualifier is needed: an unqualified call would find this member function instead of the
  // free one in the namespace.
  execution::advance_resource_version(resources_, std::move(record), successor, lifetimes, discard_allowed);
}

void VulkanBackend::close() {
  if (closed_) return;
  // Set before the work starts, so a close that throws partway is not run again by the destructor.
  closed_ = true;
  // Held-back effect draws run before the GPU is retired; a failure of
  // theirs does not keep the back end from closing.
  if (effects_) {
    try {
      effects_->notify_effects(effect_phase::kClose);
    } catch (const std::exception& error) {
      log_message(LogLevel::Error, "IR selected Vulkan close barrier session=%llu: %s",
                  static_cast<unsigned long long>(session_), error.what());
    }
  }
  // Nothing may be destroyed while the GPU may still read it.
  if (initialized_ && !renderer_.quiesce_for_close()) vk::terminate_unproven_completion("IR backend retirement", -13);
  // The effects shut down while the native executor and the registry still exist. Then native_
  // goes before the effects it points at, and the registry is cleared after both of its users.
  if (effects_) effects_->shutdown_effects();
  native_.reset();
  effects_.reset();
  resources_.clear_resource_registry();
  // The remembered backbuffer images are shared references of this object, so they have to be
  // dropped as well for close() to let go of them.
  backbuffer_color_.reset();
  backbuffer_depth_.reset();
}

}  // namespace vorla::execution
