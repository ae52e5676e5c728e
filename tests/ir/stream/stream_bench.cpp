// Throughput of the command stream on the producer: one thread records draw
// packets carrying their vertex bytes inline into a back end that does
// nothing, in Worker and in Inline mode, beside a plain mutex-and-deque queue
// measured in the same run as the baseline, and beside the floor of any
// recording: a plain copy of each packet's bytes (the draw record and its
// vertices) into a ring larger than the caches. A second pass splits the
// producer's time: building the operation, the recording checks, the time it
// waits for a free chunk, and the time the packets take to run.
//   ir_stream_bench [packets] [worker|inline]
// Naming a mode runs only that stream, once, for a profiler to look at.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/ir/command_validation.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"

namespace vorla::ir {
namespace {

constexpr std::uint32_t kVertexStride = 164;  // the canonical fixed-function vertex
constexpr std::uint32_t kVerticesPerDraw = 24;
constexpr std::uint32_t kVertexBytes = kVertexStride * kVerticesPerDraw;

class NoopBackend final : public execution::Backend {
 public:
  void execute(Operation&, const std::shared_ptr<execution::ResourceLease>*, std::size_t, Reply&) override {}
  void configure_profiling(Profiler*) override {}
  std::shared_ptr<const execution::DiagnosticsSnapshot> observe_resource(const ResourceRef&) override {
    return nullptr;
  }
  void record_timing_event(std::span<const std::uint8_t>) override {}
  void close() override {}
};

// A point list read from client memory: the shape of the game's draws whose
// vertices the stream copies into its chunks.
Draw client_memory_draw(Session& session, const std::uint8_t* vertices) {
  Draw draw;
  Geometry& geometry = draw.geometry;
  geometry.geometry_kind = 0;
  geometry.topology = 0;
  geometry.element_count = kVerticesPerDraw;
  geometry.stream_mask = 1;
  geometry.streams[0].buffer = session.allocate_identity(0);
  geometry.streams[0].captured_data = vertices;
  geometry.streams[0].captured_bytes = kVertexBytes;
  geometry.streams[0].storage_bytes = kVertexBytes;
  geometry.streams[0].stride = kVertexStride;
  return draw;
}

struct Figures {
  double seconds;
  std::uint64_t packets;
};

void print(const char* name, const Figures& figures) {
  std::printf("%-22s packets=%llu packets/s=%.0f ns/packet=%.1f\n", name,
              static_cast<unsigned long long>(figures.packets), figures.packets / figures.seconds,
              figures.seconds * 1e9 / figures.packets);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the stream's own counters say about one run: how long the producer
// waited for a chunk to come free, and how long the packets took to run.
struct StreamSplit {
  double chunk_wait_ns = 0;
  double busy_ns = 0;
  std::uint64_t chunk_waits = 0;
};

Operation draw_operation(const Draw& draw) { return Operation{std::in_place_index<kAlternativeIndex<Draw>>, draw}; }

// Records the packets through the IR client, as the device does. With
// `split`, the stream also times its waits and its chunks.
Figures run_stream(ExecutionMode mode, std::uint64_t packets, const std::vector<std::uint8_t>& vertices,
                   StreamSplit* split = nullptr) {
  SessionConfig config;
  config.mode = mode;
  config.measure_busy_time = split != nullptr ? 1 : 0;
  config.backend_factory = [](std::shared_ptr<execution::BackendHost>) -> std::unique_ptr<execution::Backend> {
    return std::make_unique<NoopBackend>();
  };
  Session session(std::move(config));
  Client client(&session, nullptr);
  CommandStream& stream = *session.stream();
  Draw draw = client_memory_draw(session, vertices.data());
  draw.header = session.make_command_header();
  // Validates the draw and makes the back end before the clock starts.
  if (!client.submit_async(draw_operation(draw), {})) std::abort();
  stream.wait_consumed(stream.publish());
  stream.set_wait_statistics(split != nullptr);
  const StreamCounters before = stream.counters();
  const std::uint64_t busy_before = stream.busy_ns();

  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < packets; ++i) {
    if (!client.submit_async(draw_operation(draw), {})) std::abort();
  }
  stream.wait_consumed(stream.publish());
  const double seconds = seconds_since(start);
  if (split != nullptr) {
    split->chunk_wait_ns = static_cast<double>(stream.counters().chunk_wait_ns - before.chunk_wait_ns);
    split->busy_ns = static_cast<double>(stream.busy_ns() - busy_before);
    split->chunk_waits = stream.counters().chunk_waits - before.chunk_waits;
  }
  return {seconds, packets};
}

// The producer's work before anything reaches the stream, each step on its
// own: building the operation from the draw, and the recording checks.
// The draw numbered as the consumer would number it, with the context the
// recording checks judge it in.
struct CheckedDraw {
  Draw draw;
  CommandValidationContext context;
};

CheckedDraw checked_draw(Session& session, const std::vector<std::uint8_t>& vertices) {
  Draw draw = client_memory_draw(session, vertices.data());
  draw.header = session.make_command_header();
  draw.header.command_sequence = 1;
  return {draw, {draw.header.session, draw.header.device_epoch, kDefaultCaptureByteBudget, 1}};
}

struct ProducerSteps {
  double operation_ns;
  double checks_ns;
};

ProducerSteps time_producer_steps(std::uint64_t packets, const std::vector<std::uint8_t>& vertices) {
  SessionConfig config;
  config.mode = ExecutionMode::Inline;
  Session session(std::move(config));
  auto [draw, context] = checked_draw(session, vertices);
  std::uint64_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < packets; ++i) {
    draw.header.command_sequence = i + 1;
    const Operation operation = draw_operation(draw);
    sink += std::get<Draw>(operation).header.command_sequence;
  }
  const double building = seconds_since(start);
  const Operation operation = draw_operation(draw);
  start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < packets; ++i) sink += validate_command(operation, context).code;
  const double checks = seconds_since(start);
  if (sink == 0) std::abort();  // keeps both loops from being optimised away
  return {building * 1e9 / packets, checks * 1e9 / packets};
}

// The same records and vertex copies through a locked queue.
Figures run_baseline(Session& session, std::uint64_t packets, const std::vector<std::uint8_t>& vertices) {
  struct Item {
    Draw draw;
    std::vector<std::uint8_t> vertices;
  };
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Item> queue;
  bool done = false;
  std::uint64_t consumed = 0;
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock hold(lock);
      ready.wait(hold, [&] { return !queue.empty() || done; });
      if (queue.empty()) return;
      Item item = std::move(queue.front());
      queue.pop_front();
      hold.unlock();
      consumed += item.vertices.size() == kVertexBytes ? 1 : 0;
    }
  });
  Draw draw = client_memory_draw(session, vertices.data());
  draw.header = session.make_command_header();
  CommandValidationContext context;
  context.session = draw.header.session;
  context.device_epoch = draw.header.device_epoch;
  context.capture_byte_budget = kDefaultCaptureByteBudget;
  context.asynchronous = 1;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < packets; ++i) {
    Operation operation{std::in_place_index<kAlternativeIndex<Draw>>, draw};
    operation_header(operation).command_sequence = 1;
    if (!validate_command(operation, context).accepted()) std::abort();
    Item item{draw, std::vector<std::uint8_t>(vertices.begin(), vertices.end())};
    {
      std::lock_guard hold(lock);
      queue.push_back(std::move(item));
    }
    ready.notify_one();
  }
  {
    std::lock_guard hold(lock);
    done = true;
  }
  ready.notify_one();
  consumer.join();
  const double seconds = seconds_since(start);
  if (consumed != packets) std::abort();
  return {seconds, packets};
}

// Copies the bytes a draw packet carries, one packet after the other, into a
// ring of 64 MiB, as a stream's chunks would receive them.
Figures run_plain_copy(std::uint64_t packets, const std::vector<std::uint8_t>& vertices) {
  const Draw draw{};
  constexpr std::size_t kPacketBytes = sizeof(Draw) + kVertexBytes;
  constexpr std::size_t kRingPackets = (std::size_t{64} << 20) / kPacketBytes;
  std::vector<std::uint8_t> ring(kRingPackets * kPacketBytes);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < packets; ++i) {
    std::uint8_t* slot = ring.data() + (i % kRingPackets) * kPacketBytes;
    std::memcpy(slot, &draw, sizeof(Draw));
    std::memcpy(slot + sizeof(Draw), vertices.data(), kVertexBytes);
  }
  const double seconds = seconds_since(start);
  // Reading the ring back keeps the copies from being optimised away.
  unsigned checksum = 0;
  for (std::size_t i = sizeof(Draw); i < ring.size(); i += kPacketBytes) checksum += ring[i + 1];
  if (checksum == 0xFFFFFFFFu) std::abort();
  return {seconds, packets};
}

int run(std::uint64_t packets, std::string_view only) {
  std::vector<std::uint8_t> vertices(kVertexBytes);
  for (std::uint32_t i = 0; i < kVertexBytes; ++i) vertices[i] = static_cast<std::uint8_t>(i);
  {
    // The draw must pass the recording checks, or nothing below measures it.
    SessionConfig config;
    config.mode = ExecutionMode::Inline;
    Session probe(std::move(config));
    const CheckedDraw checked = checked_draw(probe, vertices);
    const CommandVerdict verdict = validate_command(draw_operation(checked.draw), checked.context);
    if (!verdict.accepted()) {
      std::printf("benchmark draw refused: %.*s\n", static_cast<int>(verdict.message.size()),
                  verdict.message.data());
      return 1;
    }
  }
  std::printf("draw packets with %u inline vertex bytes, no-op back end\n", kVertexBytes);
  // A short pass of each mode first, so that neither measured run pays for
  // the process's first use of its memory and threads.
  run_stream(ExecutionMode::Worker, packets / 4 + 1, vertices);
  run_stream(ExecutionMode::Inline, packets / 4 + 1, vertices);
  if (only == "worker" || only == "inline") {
    print(only == "worker" ? "stream Worker" : "stream Inline",
          run_stream(only == "worker" ? ExecutionMode::Worker : ExecutionMode::Inline, packets, vertices));
    return 0;
  }
  if (!only.empty()) return 2;
  const Figures worker = run_stream(ExecutionMode::Worker, packets, vertices);
  const Figures inline_mode = run_stream(ExecutionMode::Inline, packets, vertices);
  SessionConfig config;
  config.mode = ExecutionMode::Inline;
  Session ids(std::move(config));
  const Figures baseline = run_baseline(ids, packets, vertices);
  const Figures copy = run_plain_copy(packets, vertices);
  print("stream Worker", worker);
  print("stream Inline", inline_mode);
  print("mutex+deque baseline", baseline);
  print("plain copy", copy);
  std::printf("Worker/copy ns ratio=%.2f Inline/copy ns ratio=%.2f\n", worker.seconds / copy.seconds,
              inline_mode.seconds / copy.seconds);
  std::printf("baseline/Worker ns ratio=%.2f baseline/Inline ns ratio=%.2f\n", baseline.seconds / worker.seconds,
              baseline.seconds / inline_mode.seconds);

  // The split runs again with the stream's clocks on, which read the clock
  // twice per chunk and per wait: the figures above are taken without them.
  const ProducerSteps steps = time_producer_steps(packets, vertices);
  StreamSplit worker_split;
  const Figures worker_timed = run_stream(ExecutionMode::Worker, packets, vertices, &worker_split);
  StreamSplit inline_split;
  const Figures inline_timed = run_stream(ExecutionMode::Inline, packets, vertices, &inline_split);
  const double n = static_cast<double>(packets);
  const double worker_ns = worker_timed.seconds * 1e9 / n;
  const double inline_ns = inline_timed.seconds * 1e9 / n;
  std::printf("split ns/packet: operation=%.1f checks=%.1f\n", steps.operation_ns, steps.checks_ns);
  std::printf("split Worker ns/packet: total=%.1f waiting-for-chunks=%.1f (%llu waits) producer=%.1f "
              "consumer-busy=%.1f\n",
              worker_ns, worker_split.chunk_wait_ns / n, static_cast<unsigned long long>(worker_split.chunk_waits),
              worker_ns - worker_split.chunk_wait_ns / n, worker_split.busy_ns / n);
  std::printf("split Inline ns/packet: total=%.1f running-packets=%.1f producer=%.1f\n", inline_ns,
              inline_split.busy_ns / n, inline_ns - inline_split.busy_ns / n);
  return 0;
}

}  // namespace
}  // namespace vorla::ir

int main(int argc, char** argv) {
  const std::uint64_t packets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  if (packets == 0) return 2;
  return vorla::ir::run(packets, argc > 2 ? argv[2] : "");
}
