#pragma once
// The producer's front of the rendering IR, used on the game thread. It
// builds each operation's header, allocates identities for new resources,
// keeps resource handles current as writes are recorded, and hands every
// operation to the session's stream, or straight to a context when it has no
// session. Every failure comes back as a value the caller can test; after the
// first unexpected failure the client refuses all further work.

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/ir/execution_handles.h"
#include "runtime/ir/operation.h"
#include "runtime/ir/reply.h"
#include "runtime/ir/stream/backend.h"

namespace vorla::ir {

class Session;
class Context;

inline constexpr std::uint64_t kClientLargestBuffer = 0x8000000;
inline constexpr std::uint64_t kClientReadbackBudget = 0x8000000;

class Client {
 public:
  // Neither is owned; the context is used only without a session.
  Client(Session* session, Context* context) : session_(session), context_(context) {}

  Reply submit_sync(Operation operation, execution::RetainedLeases retained);
  bool submit_async(Operation operation, execution::RetainedLeases retained);
  // As submit_async for a draw, without the copy into an operation first.
  // The leases are named by reference: the session holds them for the draw.
  bool submit_draw(const Draw& draw, execution::LeaseRefs leases);
  // Queues an operation whose reply is collected later by settle_deferred,
  // so that the caller goes on while it runs (a Present, while the game
  // records the next frame). One at a time: the previous one's reply must
  // have been settled. False when nothing was queued; the client has then
  // failed.
  bool submit_deferred(Operation operation, execution::RetainedLeases retained);
  // The deferred operation's reply, once it has run (a client failure when
  // its execution failed); nullopt when none is outstanding.
  std::optional<Reply> settle_deferred();
  CommandHeader next_command_header();

  std::shared_ptr<execution::Buffer> ir_create_buffer(std::uint64_t byte_size, const std::uint8_t* initial_data,
                                                      std::uint32_t initial_bytes);
  std::shared_ptr<execution::Image> ir_create_image(const ImageDescription& description);
  std::shared_ptr<execution::InputLayout> ir_create_input_layout(const InputElement* elements,
                                                                 std::uint32_t element_count);
  std::shared_ptr<execution::Program> ir_create_program(const ProgramDescription& description);

  bool ir_transfer(Transfer transfer, const std::shared_ptr<execution::ResourceLease>& source_lease,
                   execution::Buffer* destination);
  bool ir_transfer(Transfer transfer, const std::shared_ptr<execution::ResourceLease>& source_lease,
                   execution::Image* destination);
  bool ir_upload_buffer(execution::Buffer* buffer, std::uint64_t offset, const std::uint8_t* bytes,
                        std::uint32_t byte_count, std::uint8_t write_policy);
  bool ir_upload_image(execution::Image* image, const ImageSubresourceUpload* subresources,
                       std::uint32_t subresource_count);
  std::optional<ReadbackOutput> ir_readback(std::uint8_t source, const ResourceRef& image,
                                            const ImageRegion& region,
                                            const std::shared_ptr<execution::ResourceLease>& lease);
  bool release_resource(const ResourceRef& resource, const std::shared_ptr<execution::ResourceLease>& lease);

  std::optional<Capabilities> inspect_capabilities();
  std::optional<RuntimeSnapshot> ir_inspect();
  std::optional<std::uint64_t> inspect_memory();

  bool client_unavailable() const;
  static bool is_reply_success(std::uint8_t status) { return status == 0 || status == 2 || status == 7; }

 private:
  ResourceRef allocate_identity(ResourceKind kind);
  void mark_client_failed(const char* message);
  bool transfer_into(Transfer& transfer, const std::shared_ptr<execution::ResourceLease>& source_lease,
                     ResourceRef& resource, std::shared_ptr<execution::ResourceLease>& lease);
  Reply inspect(std::uint8_t inspection);
  static Reply failure_reply(const CommandHeader& request);
  // Runs one recording and turns what it throws into false: a refusal or an
  // exhausted budget is logged at debug, anything else fails the client.
  template <typename Record>
  bool record_guarded(Record&& record);

  Session* session_;
  Context* context_;
  // Without a session the deferred operation runs at once: its reply waits
  // here to be settled.
  std::optional<Reply> context_deferred_;
  CommandHeader deferred_request_;
  bool failed_ = false;
  bool failure_logged_ = false;
};

}  // namespace vorla::ir
