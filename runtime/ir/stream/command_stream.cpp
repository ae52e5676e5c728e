/*
 * Packets pass through the ring in three steps: reserve and commit append them to the current
 * chunk, publish hands the chunk over under the next sequence number, and run_chunk executes and
 * destroys them in order. Slots are reused modulo the chunk count, so the producer waits until the
 * consumer has finished with a slot before refilling it. The first packet that throws sets a
 * lasting failure: later packets are destroyed without running, and the producer meets the stored
 * exception when it next records or waits. Closing publishes what is left and then raises a flag
 * in the published word, which ends the consumer.
 */
#include "runtime/ir/stream/command_stream.h"

#include <stdexcept>
#include <system_error>

#include "runtime/core/log.h"
#include "runtime/ir/stream/address_wait.h"
#include "runtime/ir/stream/thread_name.h"

namespace vorla::ir {

namespace {

// The top bit of the published word asks the consumer to stop, and the other 63 bits hold the
// sequence. One word thus carries both, and the consumer needs a single address to wait on.
constexpr std::uint64_t kCloseRequest = std::uint64_t{1} << 63;
constexpr std::uint64_t kLastSequence = kCloseRequest - 1;

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The consumer, finding nothing published, polls this long before it
// sleeps: while the game streams draws the producer publishes every few
// microseconds, and a sleep costs a system call on both sides plus the
// scheduler's latency to wake the sleeper. The producer never polls: it
// waits only when the consumer is a whole chunk behind, which does not end
// within a poll, and each clock read of a poll is a system call under Wine
// that the game thread would pay for nothing.
constexpr std::uint64_t kConsumerPollNs = 20000;
// Reading the clock once per 64 loads keeps its cost low; the poll may overrun its deadline by up
// to one such batch.
constexpr int kPollsPerClockRead = 64;

void pause_briefly() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

bool poll_until_changed(const std::atomic<std::uint64_t>& word, std::uint64_t seen) {
  const std::uint64_t deadline = steady_ns() + kConsumerPollNs;
  do {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (word.load(std::memory_order_acquire) != seen) return true;
      pause_briefly();
    }
  } while (steady_ns() < deadline);
  return false;
}

// Returns once the published word no longer holds seen (or spuriously);
// polls before it sleeps.
void await_publication(const std::atomic<std::uint64_t>& published, std::uint64_t seen) {
  if (!poll_until_changed(published, seen)) wait_while_equal(published, seen);
}

}  // namespace

CommandStream::CommandStream(CommandStreamConfig config)
    : config_(config), wait_statistics_(config.wait_statistics != 0) {
  if (config_.chunk_count < 2 || config_.chunk_count > 64) {
    throw std::invalid_argument("Command stream requires 2..64 chunks");
  }
  // The trailing parentheses zero the chunks. Each `used` must start at 0, since it has no
  // initialiser and reserve adds to it.
  chunks_.reset(new Chunk[config_.chunk_count]());
  if (config_.mode == ExecutionMode::Worker) {
    try {
      // The thread is started in the constructor body because the sequence words are declared
      // after consumer_ and must be initialised before the loop reads them.
      consumer_ = std::thread([this] { consumer_loop(); });
    } catch (const std::system_error&) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // Set before the constructor returns, and so before any packet that might call on_consumer can
    // be published.
    consumer_id_ = consumer_.get_id();
  }
}

CommandStream::~CommandStream() {
  try {
    close();
  } catch (...) {
    // A failure while flushing has already been logged by the consumer.
  }
  if (consumer_.joinable()) {
    // close() threw before the consumer was told to stop; stop it now so the
    // thread object is never destroyed while joinable.
    std::uint64_t seen = published_.load(std::memory_order_acquire);
    while (!published_.compare_exchange_weak(seen, seen | kCloseRequest, std::memory_order_acq_rel)) {
    }
    wake_one_waiter(published_);
    consumer_.join();
  }
}

std::uint8_t* CommandStream::reserve(std::size_t fixed, std::size_t first, std::size_t second,
                                     std::uint32_t& size) {
  // This wraps when the fixed part alone exceeds a chunk, but the first test below then throws
  // before the value is used. The remaining tests subtract so that large block sizes cannot
  // overflow a sum.
  const std::size_t capacity = kChunkBytes - round16(fixed);
  if (round16(fixed) > kChunkBytes || first > capacity || second > capacity - first) {
    throw std::length_error("Inline command payload exceeds chunk capacity");
  }
  if (closed_) throw std::logic_error("Command stream is closed");
  rethrow_if_failed();
  // Sizes are multiples of 16, which keeps the next packet aligned. A fixed part of 40 bytes
  // becomes 48, and blocks of 10 and 5 bytes make 63, rounded to 64.
  size = round16(round16(fixed) + first + second);
  if (current_ == nullptr) {
    acquire_chunk();
  } else if (std::size_t{current_->used} + size > kChunkBytes) {
    publish();
    acquire_chunk();
  }
  // The space is not claimed until commit advances `used`. If the packet's constructor throws in
  // between, the next reserve simply hands out the same bytes.
  return current_->bytes + current_->used;
}

void CommandStream::commit(std::uint8_t* header, ExecuteFn execute, DestroyFn destroy,
                           std::uint32_t size) {
  ::new (static_cast<void*>(header)) PacketHeader{execute, destroy, size};
  current_->used += size;
  ++counters_.packets_recorded;
}

void CommandStream::await_consumed(std::uint64_t sequence, std::uint64_t& waits,
                                   std::uint64_t& wait_ns) {
  std::uint64_t seen = consumed_.load(std::memory_order_acquire);
  if (seen >= sequence) return;
  ++waits;
  const bool timed = wait_statistics_;
  const std::uint64_t start = timed ? steady_ns() : 0;
  while (seen < sequence) {
    // The wait may end early or after a chunk short of the target, so the word is read again each
    // time.
    wait_while_equal(consumed_, seen);
    seen = consumed_.load(std::memory_order_acquire);
  }
  if (timed) {
    wait_ns += steady_ns() - start;
    counters_.clock_reads += 2;
  }
}

void CommandStream::acquire_chunk() {
  if (next_sequence_ == kLastSequence) {
    throw std::overflow_error("Command stream sequence exhausted");
  }
  if (next_sequence_ >= config_.chunk_count) {
    // Waits for the chunk that last used this slot. With 8 chunks and 10 published, the next one
    // goes to slot 2, last used by sequence 3, and 10 - 8 + 1 is 3.
    await_consumed(next_sequence_ - config_.chunk_count + 1, counters_.chunk_waits,
                   counters_.chunk_wait_ns);
  }
  // Checked again because the consumer may have failed during the wait.
  rethrow_if_failed();
  current_ = &chunks_[next_sequence_ % config_.chunk_count];
}

std::uint64_t CommandStream::publish() {
  // With nothing to hand over, the last published sequence is returned, which a caller can still
  // pass to wait_consumed.
  if (current_ == nullptr || current_->used == 0) return next_sequence_;
  Chunk& chunk = *current_;
  ++next_sequence_;
  current_ = nullptr;
  ++counters_.chunks_published;
  const std::uint64_t in_flight = next_sequence_ - consumed_.load(std::memory_order_acquire);
  if (in_flight > counters_.max_in_flight) counters_.max_in_flight = in_flight;
  if (config_.mode == ExecutionMode::Inline) {
    run_chunk(chunk, next_sequence_);
    consumed_.store(next_sequence_, std::memory_order_release);
  } else {
    // The release store pairs with the consumer's acquire load and makes the chunk's bytes and
    // `used` visible before its sequence.
    published_.store(next_sequence_, std::memory_order_release);
    wake_one_waiter(published_);
  }
  return next_sequence_;
}

void CommandStream::wait_consumed(std::uint64_t sequence) {
  // A sequence that was never published would never be consumed, so waiting for it would not end.
  if (sequence > next_sequence_) {
    throw std::invalid_argument("Cannot wait for unpublished commands");
  }
  await_consumed(sequence, counters_.round_trip_waits, counters_.round_trip_wait_ns);
  rethrow_if_failed();
}

void CommandStream::rethrow_if_failed() const {
  // The acquire load pairs with the release store in run_chunk, so failure_ is complete once the
  // flag is seen.
  if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
}

bool CommandStream::on_consumer() const {
  if (config_.mode == ExecutionMode::Inline) return inline_running_;
  return consumer_.joinable() && std::this_thread::get_id() == consumer_id_;
}

bool CommandStream::has_pending_packets() const { return current_ != nullptr && current_->used != 0; }

void CommandStream::close() {
  if (closed_) return;
  // Whatever happens below, nothing more is accepted.
  struct MarkClosed {
    CommandStream& stream;
    ~MarkClosed() {
      stream.closed_ = true;
      stream.current_ = nullptr;
    }
  };
  {
    MarkClosed mark{*this};
    publish();
  }
  if (consumer_.joinable()) {
    std::uint64_t seen = published_.load(std::memory_order_acquire);
    // Setting the bit by compare and exchange keeps the sequence intact, so the consumer learns of
    // the last chunk and the close together.
    while (!published_.compare_exchange_weak(seen, seen | kCloseRequest, std::memory_order_acq_rel)) {
    }
    wake_one_waiter(published_);
    consumer_.join();
  }
  if (config_.mode == ExecutionMode::Inline && config_.close_target != nullptr) {
    config_.close_target(config_.target);
  }
}

void CommandStream::run_chunk(Chunk& chunk, std::uint64_t sequence) {
  const bool on_producer = config_.mode == ExecutionMode::Inline;
  if (on_producer) inline_running_ = true;
  StreamActivityToken token;
  if (config_.begin_hook != nullptr) config_.begin_hook(token, config_.hook_context, kActivityRunChunk);
  const std::uint64_t start = config_.measure_busy_time ? steady_ns() : 0;
  std::uint32_t offset = 0;
  while (offset < chunk.used) {
    auto* header = std::launder(reinterpret_cast<PacketHeader*>(chunk.bytes + offset));
    void* payload = chunk.bytes + offset + kPacketHeaderBytes;
    // A relaxed load is enough because the flag is set only by the thread that runs chunks. After
    // a failure just the execution is skipped; the destructor below still frees what the packet
    // holds.
    if (!failed_.load(std::memory_order_relaxed)) {
      try {
        header->execute(payload, config_.target);
      } catch (const std::exception& error) {
        // The exception is stored before the flag is raised, since the producer reads it as soon
        // as it sees the flag.
        failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
        log_message(LogLevel::Error,
                    "Command stream backend failed: %s; pending packets will be discarded",
                    error.what());
      } catch (...) {
        failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
        log_message(LogLevel::Error, "Command stream backend failed; pending packets will be discarded");
      }
    }
    const std::uint32_t size = header->size;
    header->destroy(payload);
    offset += size;
  }
  // Reset before the caller advances consumed_, so the producer finds the slot empty when it takes
  // it again.
  chunk.used = 0;
  if (config_.measure_busy_time) busy_ns_.fetch_add(steady_ns() - start, std::memory_order_relaxed);
  // The token starts zeroed, so the end hook is called only if the begin hook set its third word.
  if (token.words[2] != 0 && config_.end_hook != nullptr) {
    config_.end_hook(config_.hook_context, kActivityRunChunk, sequence, token);
  }
  if (on_producer) inline_running_ = false;
}

void CommandStream::consumer_loop() {
  name_current_thread(L"VORLA command worker");
  std::uint64_t done = 0;
  for (;;) {
    const std::uint64_t seen = published_.load(std::memory_order_acquire);
    const std::uint64_t target = seen & ~kCloseRequest;
    // One load may cover several chunks: with done at 3 and a target of 6, sequences 4, 5 and 6
    // run in turn. Each is reported separately, so a producer waiting for a slot can resume after
    // the first.
    while (done < target) {
      run_chunk(chunks_[done % config_.chunk_count], done + 1);
      ++done;
      consumed_.store(done, std::memory_order_release);
      wake_one_waiter(consumed_);
    }
    // Tested only after the chunks from the same load have run, so a close never drops published
    // packets.
    if ((seen & kCloseRequest) != 0) {
      if (config_.close_target != nullptr) {
        // Nothing may leave the consumer thread; a failing close is logged.
        try {
          config_.close_target(config_.target);
        } catch (const std::exception& error) {
          log_message(LogLevel::Error, "Command stream backend close failed: %s", error.what());
        } catch (...) {
          log_message(LogLevel::Error, "Command stream backend close failed");
        }
      }
      return;
    }
    StreamActivityToken token;
    if (config_.begin_hook != nullptr) {
      config_.begin_hook(token, config_.hook_context, kActivityAwaitPublication);
    }
    // `seen` was read before the chunks ran, so anything published since then ends the wait at
    // once. A spurious return costs only an empty pass of the loop.
    await_publication(published_, seen);
    if (token.words[2] != 0 && config_.end_hook != nullptr) {
      config_.end_hook(config_.hook_context, kActivityAwaitPublication, done, token);
    }
  }
}

}  // namespace vorla::ir
