#pragma once
// The single-producer, single-consumer ring of 64 KiB chunks that carries
// packets from the game thread to the thread that executes them. Two 64-bit
// sequence words, published and consumed, with address waits on them, are the
// only synchronisation. In Worker mode the stream owns the consumer thread; in
// Inline mode a chunk runs on the producer's thread when it is published.
//
// A packet is any type with `void run(void* target, std::uint8_t* blocks)` and
// a non-throwing destructor; it is moved into the chunk, may carry byte blocks
// copied behind it, runs once on the consumer and is destroyed there, also
// when the stream discards after a failure.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

namespace vorla::ir {

enum class ExecutionMode : std::uint32_t { Inline = 0, Worker = 1 };

struct StreamActivityToken {
  std::uint32_t words[4] = {};
};
static_assert(sizeof(StreamActivityToken) == 16);

inline constexpr std::uint32_t kActivityRunChunk = 0;
inline constexpr std::uint32_t kActivityAwaitPublication = 1;

using StreamBeginHook = void (*)(StreamActivityToken& out, void* hook_context, std::uint32_t activity);
using StreamEndHook = void (*)(void* hook_context, std::uint32_t activity, std::uint64_t sequence,
                               StreamActivityToken token);
// Closes whatever the packets run on, when the stream ends: on the consumer in
// Worker mode, on the closing thread in Inline mode.
using StreamCloseTarget = void (*)(void* target);

struct CommandStreamConfig {
  void* target = nullptr;
  ExecutionMode mode = ExecutionMode::Worker;
  std::uint32_t chunk_count = 8;
  std::uint8_t measure_busy_time = 0;
  void* hook_context = nullptr;
  StreamBeginHook begin_hook = nullptr;
  StreamEndHook end_hook = nullptr;
  std::uint8_t wait_statistics = 0;
  StreamCloseTarget close_target = nullptr;
};

struct StreamCounters {
  std::uint64_t packets_recorded = 0;
  std::uint64_t chunks_published = 0;
  std::uint64_t chunk_waits = 0;
  std::uint64_t chunk_wait_ns = 0;
  std::uint64_t round_trip_waits = 0;
  std::uint64_t round_trip_wait_ns = 0;
  std::uint64_t max_in_flight = 0;
  std::uint64_t clock_reads = 0;
};

constexpr std::uint32_t round_up_16(std::size_t bytes) {
  return static_cast<std::uint32_t>((bytes + 15) & ~std::size_t{15});
}

class CommandStream {
 public:
  static constexpr std::uint32_t kChunkBytes = 65536;
  static constexpr std::uint32_t kChunkStride = 65600;

  using ExecuteFn = void (*)(void* payload, void* target);
  using DestroyFn = void (*)(void* payload);
  struct PacketHeader {
    ExecuteFn execute;
    DestroyFn destroy;
    std::uint32_t size;
  };
  static constexpr std::uint32_t round16(std::size_t bytes) { return round_up_16(bytes); }
  static constexpr std::uint32_t kPacketHeaderBytes = round_up_16(sizeof(PacketHeader));
  static_assert(sizeof(void*) != 4 || kPacketHeaderBytes == 16);

  // Offset of a packet's byte blocks from its payload, and the most block
  // bytes one packet of that kind can carry.
  template <typename Packet>
  static constexpr std::uint32_t kBlockOffset = round_up_16(sizeof(Packet));
  template <typename Packet>
  static constexpr std::uint32_t kBlockCapacity =
      kChunkBytes - round_up_16(kPacketHeaderBytes + sizeof(Packet));

  explicit CommandStream(CommandStreamConfig config);
  ~CommandStream();
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;

  // Records packet with up to two byte blocks copied behind it.
  template <typename Packet>
  void record(Packet&& packet, std::span<const std::uint8_t> first = {},
              std::span<const std::uint8_t> second = {}) {
    record_with(std::forward<Packet>(packet), first.size(), second.size(),
                [&](std::uint8_t* blocks) {
                  if (!first.empty()) std::memcpy(blocks, first.data(), first.size());
                  if (!second.empty()) std::memcpy(blocks + first.size(), second.data(), second.size());
                });
  }

  // Records packet with block_bytes written behind it by write_blocks, which
  // must not throw. The bytes are counted as one block.
  template <typename Packet, typename Writer>
  void record_with(Packet&& packet, std::size_t first_bytes, std::size_t second_bytes,
                   Writer&& write_blocks) {
    emplace_with<std::remove_cvref_t<Packet>>(first_bytes, second_bytes, std::forward<Writer>(write_blocks),
                                              std::forward<Packet>(packet));
  }

  // Builds a Packet from args directly in its chunk, so that a large record is
  // written once, and lets write_blocks (which must not throw) fill the
  // first_bytes + second_bytes behind it. Nothing is recorded when the
  // constructor throws.
  template <typename Packet, typename Writer, typename... Args>
  void emplace_with(std::size_t first_bytes, std::size_t second_bytes, Writer&& write_blocks,
                    Args&&... args) {
    static_assert(alignof(Packet) <= 16, "payloads are 16-byte aligned");
    static_assert(std::is_nothrow_destructible_v<Packet>);
    std::uint32_t size = 0;
    std::uint8_t* header = reserve(kPacketHeaderBytes + sizeof(Packet), first_bytes, second_bytes, size);
    std::uint8_t* payload = header + kPacketHeaderBytes;
    ::new (static_cast<void*>(payload)) Packet(std::forward<Args>(args)...);
    write_blocks(payload + kBlockOffset<Packet>);
    commit(header, &execute_packet<Packet>, &destroy_packet<Packet>, size);
  }

  template <typename Packet, typename... Args>
  void emplace(Args&&... args) {
    emplace_with<Packet>(0, 0, [](std::uint8_t*) {}, std::forward<Args>(args)...);
  }

  // Publishes the current chunk when it holds a packet; returns the sequence
  // of the last published chunk.
  std::uint64_t publish();
  // Returns once every chunk up to sequence has run; then rethrows a stored
  // consumer failure.
  void wait_consumed(std::uint64_t sequence);
  // Flushes, lets every published packet run, closes the target and ends the
  // consumer. Idempotent.
  void close();

  bool has_failed() const { return failed_.load(std::memory_order_acquire); }
  void rethrow_if_failed() const;
  // True on the thread that runs packets: the consumer thread (Worker), or the
  // producer while it runs a chunk (Inline).
  bool on_consumer() const;
  ExecutionMode mode() const { return config_.mode; }
  std::uint64_t published_sequence() const { return next_sequence_; }
  std::uint64_t consumed_sequence() const { return consumed_.load(std::memory_order_acquire); }
  bool has_pending_packets() const;
  const StreamCounters& counters() const { return counters_; }
  std::uint64_t busy_ns() const { return busy_ns_.load(std::memory_order_relaxed); }
  void set_wait_statistics(bool enabled) { wait_statistics_ = enabled; }
  bool wait_statistics() const { return wait_statistics_; }

 private:
  struct alignas(64) Chunk {
    std::uint8_t bytes[kChunkBytes];
    alignas(64) std::uint32_t used;
  };
  static_assert(sizeof(Chunk) == kChunkStride);

  template <typename P>
  static void execute_packet(void* payload, void* target) {
    static_cast<P*>(payload)->run(target, static_cast<std::uint8_t*>(payload) + kBlockOffset<P>);
  }
  template <typename P>
  static void destroy_packet(void* payload) {
    static_cast<P*>(payload)->~P();
  }

  std::uint8_t* reserve(std::size_t fixed, std::size_t first, std::size_t second, std::uint32_t& size);
  void commit(std::uint8_t* header, ExecuteFn execute, DestroyFn destroy, std::uint32_t size);
  void acquire_chunk();
  void await_consumed(std::uint64_t sequence, std::uint64_t& waits, std::uint64_t& wait_ns);
  void run_chunk(Chunk& chunk, std::uint64_t sequence);
  void consumer_loop();

  // Producer side: only the game thread touches these (the consumer reads
  // the configuration and the chunks it has been handed).
  CommandStreamConfig config_;
  bool wait_statistics_ = false;
  std::unique_ptr<Chunk[]> chunks_;
  std::thread consumer_;
  std::thread::id consumer_id_;
  Chunk* current_ = nullptr;
  std::uint64_t next_sequence_ = 0;
  StreamCounters counters_;
  bool closed_ = false;
  bool inline_running_ = false;

  // Each sequence word has a cache line of its own, shared only with what
  // its writer also writes, so a publish or a consumed store moves one line,
  // not its neighbours.
  alignas(64) std::atomic<std::uint64_t> published_{0};
  alignas(64) std::atomic<std::uint64_t> consumed_{0};
  std::atomic<std::uint64_t> busy_ns_{0};
  // Written once, when a packet throws; read before every recording.
  alignas(64) std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
};

}  // namespace vorla::ir
