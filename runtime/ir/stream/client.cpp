/*
 * Turns creations, writes, readbacks and inspections into operation records and sends them by one
 * of three routes: synchronous, which waits for a Reply; asynchronous, which tells only whether
 * the record was accepted; and deferred, which leaves one reply to be settled later. Each route
 * prefers the session and falls back to the context. A creation waits for its reply before the
 * caller gets a handle, while a write moves the handle to its next version and lease as soon as
 * the record is accepted. The routes share failed_, so one unexpected exception makes later
 * submissions return a failure without being tried.
 */
#include "runtime/ir/stream/client.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "runtime/core/log.h"
#include "runtime/ir/stream/context.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/ir/stream/session.h"

namespace vorla::ir {

namespace {

using Lease = std::shared_ptr<execution::ResourceLease>;

// The record is copied into the alternative chosen by its type's index, so the caller's own record
// is left as it was.
template <typename Record>
Operation make_operation(const Record& record) {
  return Operation{std::in_place_index<kAlternativeIndex<Record>>, record};
}

// The highest 64-bit version has no successor, because incrementing it would wrap to 0 and repeat
// an old number. Writers test this before they call successor_of, which makes no check of its own.
bool version_exhausted(const ResourceRef& ref) { return ref.version == ~std::uint64_t{0}; }

ResourceRef successor_of(const ResourceRef& ref) {
  ResourceRef next = ref;
  ++next.version;
  return next;
}

// Sends the record that creates `resource`, whose own fields the caller has
// filled, and keeps the new resource's lease retained until the backend has
// answered. A refused or failed creation gives no reply.
template <typename Create>
std::optional<Reply> submit_creation(Client& client, Create& create, const ResourceRef& resource,
                                     const Lease& lease) {
  create.header = client.next_command_header();
  create.resource = resource;
  const Lease retained[] = {lease};
  Reply reply = client.submit_sync(make_operation(create), retained);
  // Statuses 0, 2 and 7 count as success. A failure reply built by the client itself ends here as
  // well, so callers have a single case to test.
  if (!Client::is_reply_success(reply.status)) return std::nullopt;
  return reply;
}

// The value an inspection answered with, when it succeeded and carries one.
template <typename Value>
std::optional<Value> inspected_value(const Reply& reply) {
  const auto* value = std::get_if<Value>(&reply.result);
  if (!Client::is_reply_success(reply.status) || value == nullptr) return std::nullopt;
  return *value;
}

}  // namespace

// The flag is set on every call but only the first message is logged, so the log names the
// original cause and not its consequences. Nothing here clears the flag again.
void Client::mark_client_failed(const char* message) {
  failed_ = true;
  if (failure_logged_) return;
  failure_logged_ = true;
  log_message(LogLevel::Error, "IR client execution failed: %s", message);
}

// The session may have failed without an exception passing through this client, so its state is
// asked each time and not only failed_.
bool Client::client_unavailable() const { return failed_ || (session_ != nullptr && session_->has_failed()); }

CommandHeader Client::next_command_header() {
  if (session_ != nullptr) return session_->make_command_header();
  if (context_ != nullptr) return context_->make_command_header();
  throw std::logic_error("IR client has no execution target");
}

ResourceRef Client::allocate_identity(ResourceKind kind) {
  const auto byte = static_cast<std::uint8_t>(kind);
  if (session_ != nullptr) return session_->allocate_identity(byte);
  if (context_ != nullptr) return context_->allocate_identity(byte);
  throw std::logic_error("IR client has no execution target");
}

Reply Client::submit_sync(Operation operation, execution::RetainedLeases retained) {
  // The header is copied out first because the operation is moved away below, and a failure reply
  // needs it to name the request.
  const CommandHeader header = operation_header(operation);
  if (!client_unavailable()) {
    try {
      if (session_ != nullptr) return session_->round_trip(std::move(operation), retained);
      // Thrown inside the try block so that a missing target ends like any other failure: the
      // client is marked failed and the caller receives a failure reply.
      if (context_ == nullptr) throw std::logic_error("IR client has no execution target");
      Operation fresh = std::move(operation);
      return context_->execute(fresh, retained);
    } catch (const std::exception& error) {
      mark_client_failed(error.what());
    } catch (...) {
      mark_client_failed("unclassified typed response failure");
    }
  }
  return failure_reply(header);
}

// Builds a reply without asking any backend. The request's header is echoed, so the caller can
// still tell which operation the answer belongs to.
Reply Client::failure_reply(const CommandHeader& request) {
  Reply failure;
  failure.request = request;
  failure.status = kReplyClientFailure;
  failure.error_code = 0;
  failure.error_index = -1;
  return failure;
}

bool Client::submit_deferred(Operation operation, execution::RetainedLeases retained) {
  if (client_unavailable()) return false;
  // Saved before the operation is moved. One header is enough because one deferred operation may
  // be outstanding at a time; settle_deferred uses it when the reply cannot be taken.
  deferred_request_ = operation_header(operation);
  try {
    if (session_ != nullptr) {
      session_->record_deferred(std::move(operation), retained);
      return true;
    }
    if (context_ == nullptr) throw std::logic_error("IR client has no execution target");
    // Without a session the limit of one is enforced here. A second submission before settling
    // fails the client instead of overwriting the reply that still waits.
    if (context_deferred_) throw std::logic_error("A deferred reply is still outstanding");
    Operation fresh = std::move(operation);
    context_deferred_ = context_->execute(fresh, retained);
    return true;
  } catch (const std::exception& error) {
    mark_client_failed(error.what());
  } catch (...) {
    mark_client_failed("unclassified deferred submission failure");
  }
  return false;
}

std::optional<Reply> Client::settle_deferred() {
  // The exchange hands out the reply and empties the slot in one step, so a second call yields
  // nullopt and the next deferred submission is accepted.
  if (session_ == nullptr) return std::exchange(context_deferred_, std::nullopt);
  if (!session_->has_deferred_reply()) return std::nullopt;
  try {
    return session_->take_deferred_reply();
  } catch (const std::exception& error) {
    mark_client_failed(error.what());
  } catch (...) {
    mark_client_failed("unclassified deferred response failure");
  }
  // An error while taking the reply becomes a failure reply and not nullopt, which would tell the
  // caller that nothing had been outstanding.
  return failure_reply(deferred_request_);
}

// The order of the handlers matters: std::invalid_argument and std::length_error both derive from
// std::exception, so they must be caught first or a mere refusal would fail the client for good.
// The std::logic_error for a missing target matches neither and does fail it.
template <typename Record>
bool Client::record_guarded(Record&& record) {
  if (client_unavailable()) return false;
  try {
    record();
    return true;
  } catch (const std::invalid_argument& error) {
    log_message(LogLevel::Debug, "IR client import rejected: %s", error.what());
  } catch (const std::length_error& error) {
    log_message(LogLevel::Debug, "IR client budget rejected: %s", error.what());
  } catch (const std::exception& error) {
    mark_client_failed(error.what());
  } catch (...) {
    mark_client_failed("unclassified typed submission failure");
  }
  return false;
}

bool Client::submit_async(Operation operation, execution::RetainedLeases retained) {
  // Capturing by reference is sound because record_guarded runs the lambda before it returns. True
  // means that nothing was thrown; no Reply exists on this route, so a backend status is not seen
  // here.
  return record_guarded([&] {
    if (session_ != nullptr) {
      session_->record_async(std::move(operation), retained);
    } else if (context_ != nullptr) {
      Operation fresh = std::move(operation);
      context_->execute_async(fresh, retained);
    } else {
      throw std::logic_error("IR client has no execution target");
    }
  });
}

bool Client::submit_draw(const Draw& draw, execution::LeaseRefs leases) {
  return record_guarded([&] {
    if (session_ != nullptr) {
      session_->record_draw(draw, leases);
    } else if (context_ != nullptr) {
      // The draw runs before this returns: the caller's leases outlive it.
      context_->execute_async(Operation{std::in_place_index<kAlternativeIndex<Draw>>, draw}, {});
    } else {
      throw std::logic_error("IR client has no execution target");
    }
  });
}

std::shared_ptr<execution::Buffer> Client::ir_create_buffer(std::uint64_t byte_size,
                                                            const std::uint8_t* initial_data,
                                                            std::uint32_t initial_bytes) {
  // Arguments are checked before an identity is allocated, so a refused request uses none up. A
  // size of 0x8000000 bytes (128 MiB) is the largest accepted. Initial data may be shorter than
  // the buffer but not longer.
  if (byte_size == 0 || byte_size > kClientLargestBuffer || initial_bytes > byte_size) return nullptr;
  if (initial_bytes != 0 && initial_data == nullptr) return nullptr;
  auto buffer = std::make_shared<execution::Buffer>();
  buffer->resource = allocate_identity(ResourceKind::Buffer);
  buffer->lease = execution::make_resource_lease(buffer->resource);
  buffer->byte_size = byte_size;
  // The handle keeps its own copy of the contents, zeroed beyond the initial data: with byte_size
  // 16 and initial_bytes 4, the first 4 bytes are the caller's and the other 12 are zero.
  buffer->contents.assign(byte_size, 0);
  if (initial_bytes != 0) std::copy(initial_data, initial_data + initial_bytes, buffer->contents.begin());

  CreateBuffer create;
  create.byte_size = byte_size;
  create.initial_data = initial_data;
  create.initial_bytes = initial_bytes;
  if (!submit_creation(*this, create, buffer->resource, buffer->lease)) return nullptr;
  return buffer;
}

std::shared_ptr<execution::Image> Client::ir_create_image(const ImageDescription& description) {
  const ResourceRef resource = allocate_identity(ResourceKind::Image);
  Lease lease = execution::make_resource_lease(resource);
  CreateImage create;
  create.description = description;
  const std::optional<Reply> reply = submit_creation(*this, create, resource, lease);
  if (!reply) return nullptr;
  // The handle is built only after the reply, since its byte extent comes from there. Until then
  // the local lease alone stands for the image.
  auto image = std::make_shared<execution::Image>();
  image->resource = resource;
  image->lease = std::move(lease);
  image->description = description;
  // A successful reply without a ResourceInfo still gives a valid handle, whose byte_extent then
  // keeps its default.
  if (const auto* info = std::get_if<ResourceInfo>(&reply->result)) image->byte_extent = info->byte_extent;
  return image;
}

std::shared_ptr<execution::InputLayout> Client::ir_create_input_layout(const InputElement* elements,
                                                                       std::uint32_t element_count) {
  if (element_count != 0 && elements == nullptr) return nullptr;
  auto layout = std::make_shared<execution::InputLayout>();
  layout->resource = allocate_identity(ResourceKind::InputLayout);
  layout->lease = execution::make_resource_lease(layout->resource);
  // The layout takes a copy, so the handle does not depend on the caller's array afterwards. An
  // empty layout is allowed, even with a null pointer.
  if (element_count != 0) layout->elements.assign(elements, elements + element_count);
  CreateInputLayout create;
  // The record points at the caller's array, which must stay valid until submit_creation has its
  // answer.
  create.elements = elements;
  create.element_count = element_count;
  if (!submit_creation(*this, create, layout->resource, layout->lease)) return nullptr;
  return layout;
}

std::shared_ptr<execution::Program> Client::ir_create_program(const ProgramDescription& description) {
  const ResourceRef resource = allocate_identity(ResourceKind::Program);
  Lease lease = execution::make_resource_lease(resource);
  CreateProgram create;
  create.description = description;
  // Not const, unlike the reply in ir_create_image, because the program interface is moved out of
  // it below.
  std::optional<Reply> reply = submit_creation(*this, create, resource, lease);
  if (!reply) return nullptr;
  auto program = std::make_shared<execution::Program>();
  program->resource = resource;
  program->lease = std::move(lease);
  program->program_kind = description.program_kind;
  if (auto* info = std::get_if<ResourceInfo>(&reply->result)) {
    program->program_interface = std::move(info->program);
    program->byte_extent = info->byte_extent;
  }
  return program;
}

// Records a write into `resource` and steps its handle forward. A handle at version 4 sends 4 as
// destination and 5 as destination_next; once the record is accepted, the handle names version 5
// with a lease of its own. On false it still names version 4 with the old lease, so reference and
// lease always match.
bool Client::transfer_into(Transfer& transfer, const Lease& source_lease, ResourceRef& resource, Lease& lease) {
  if (is_empty(resource) || version_exhausted(resource)) return false;
  const ResourceRef next = successor_of(resource);
  Lease next_lease = execution::make_resource_lease(next);
  transfer.header = next_command_header();
  transfer.destination = resource;
  transfer.destination_next = next;
  // The operation retains the source, the version being replaced and the new version. The handle
  // lets go of its old lease just below, possibly before the operation has run.
  const Lease retained[] = {source_lease, lease, next_lease};
  if (!submit_async(make_operation(transfer), retained)) return false;
  resource = next;
  lease = std::move(next_lease);
  return true;
}

// The transfer is taken by value because transfer_into overwrites its header and both destination
// fields. The caller fills in the rest.
bool Client::ir_transfer(Transfer transfer, const Lease& source_lease, execution::Buffer* destination) {
  if (destination == nullptr) return false;
  return transfer_into(transfer, source_lease, destination->resource, destination->lease);
}

bool Client::ir_transfer(Transfer transfer, const Lease& source_lease, execution::Image* destination) {
  if (destination == nullptr) return false;
  return transfer_into(transfer, source_lease, destination->resource, destination->lease);
}

bool Client::ir_upload_buffer(execution::Buffer* buffer, std::uint64_t offset, const std::uint8_t* bytes,
                              std::uint32_t byte_count, std::uint8_t write_policy) {
  if (buffer == nullptr || is_empty(buffer->resource) || version_exhausted(buffer->resource)) return false;
  // Subtracting instead of adding keeps a huge offset from wrapping past the check. In a 256-byte
  // buffer at offset 200, 56 bytes are accepted and 57 refused; an offset of 256 passes only with
  // zero bytes.
  if (offset > buffer->byte_size || byte_count > buffer->byte_size - offset) return false;
  const ResourceRef next = successor_of(buffer->resource);
  Lease next_lease = execution::make_resource_lease(next);
  UploadBuffer upload;
  upload.header = next_command_header();
  upload.resource = buffer->resource;
  upload.offset = offset;
  upload.data = bytes;
  upload.byte_count = byte_count;
  upload.write_policy = write_policy;
  upload.resource_next = next;
  // Two leases suffice here, against three in transfer_into, because the source is plain memory
  // and not a resource.
  const Lease retained[] = {buffer->lease, next_lease};
  if (!submit_async(make_operation(upload), retained)) return false;
  // The handle moves on only after the record was accepted. Doing so earlier would leave it naming
  // a version that no operation produces.
  buffer->resource = next;
  buffer->lease = std::move(next_lease);
  return true;
}

// Takes the same version step as ir_upload_buffer: current and next version go into the record,
// and the handle follows only when the record is accepted.
bool Client::ir_upload_image(execution::Image* image, const ImageSubresourceUpload* subresources,
                             std::uint32_t subresource_count) {
  if (image == nullptr || is_empty(image->resource) || version_exhausted(image->resource)) return false;
  const ResourceRef next = successor_of(image->resource);
  Lease next_lease = execution::make_resource_lease(next);
  UploadImage upload;
  upload.header = next_command_header();
  upload.resource = image->resource;
  upload.subresources = subresources;
  upload.subresource_count = subresource_count;
  upload.resource_next = next;
  const Lease retained[] = {image->lease, next_lease};
  if (!submit_async(make_operation(upload), retained)) return false;
  image->resource = next;
  image->lease = std::move(next_lease);
  return true;
}

// Goes by the synchronous route because the data comes back inside the reply. The image is only
// read, so its version stays as it is.
std::optional<ReadbackOutput> Client::ir_readback(std::uint8_t source, const ResourceRef& image,
                                                  const ImageRegion& region, const Lease& lease) {
  Readback readback;
  readback.header = next_command_header();
  readback.source = source;
  readback.image = image;
  readback.region = region;
  readback.response_byte_budget = kClientReadbackBudget;
  const Lease retained[] = {lease};
  Reply reply = submit_sync(make_operation(readback), retained);
  if (!is_reply_success(reply.status)) return std::nullopt;
  // The output is moved out of the local reply to spare a copy of what may be a large result. A
  // success that carries another result type gives nullopt.
  if (auto* output = std::get_if<ReadbackOutput>(&reply.result)) return std::move(*output);
  return std::nullopt;
}

bool Client::release_resource(const ResourceRef& resource, const Lease& lease) {
  // An empty reference has nothing to release and counts as done, so no record is sent. The
  // caller's handle is not changed here in either case.
  if (is_empty(resource)) return true;
  ReleaseResource release;
  release.header = next_command_header();
  release.resource = resource;
  const Lease retained[] = {lease};
  return submit_async(make_operation(release), retained);
}

// No resource is named, so no lease is retained. Each caller must pair the inspection code with
// the value type it answers with, since a mismatch comes out as nullopt.
Reply Client::inspect(std::uint8_t inspection) {
  Inspect record;
  record.header = next_command_header();
  record.inspection = inspection;
  return submit_sync(make_operation(record), {});
}

std::optional<Capabilities> Client::inspect_capabilities() {
  return inspected_value<Capabilities>(inspect(kInspectCapabilities));
}

std::optional<RuntimeSnapshot> Client::ir_inspect() {
  return inspected_value<RuntimeSnapshot>(inspect(kInspectRuntime));
}

std::optional<std::uint64_t> Client::inspect_memory() {
  const std::optional<MemoryValue> value = inspected_value<MemoryValue>(inspect(kInspectMemory));
  if (!value) return std::nullopt;
  return value->bytes;
}

}  // namespace vorla::ir
