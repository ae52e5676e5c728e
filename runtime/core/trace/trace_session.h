#pragma once
// A JSON-lines trace file fed from any thread. Appending threads only copy a
// record into a fixed queue; the session's writer thread formats the lines
// and writes them in batches. Nothing is lost silently: every record has a
// sequence number, a record that finds the queue full is counted as dropped,
// and a capture that reaches its size cap ends with a line that says so.

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "runtime/core/trace/trace_record.h"

namespace vorla {

class TraceSession {
 public:
  static constexpr uint32_t kQueueCapacity = 2048;
  static constexpr uint32_t kBufferBytes = 65536;
  static constexpr uint64_t kMinimumMaxBytes = 4096;
  static constexpr uint32_t kWakeThreshold = 32;
  static constexpr uint32_t kWriterPeriodMs = 250;
  // Room kept free below the cap for the capture_stopped line.
  static constexpr uint64_t kClosingReserve = kCaptureStoppedLineCapacity;
  // error(): a write failed without a system error code / the size cap.
  static constexpr uint32_t kErrorWriteFailed = 29;
  static constexpr uint32_t kErrorSizeCap = 223;

  static_assert((kQueueCapacity & (kQueueCapacity - 1)) == 0, "the ring wraps with a mask");

  // Idle: no file, no thread. About 2.2 MB: owners keep sessions on the heap.
  TraceSession() = default;
  ~TraceSession() { close(); }
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  // Creates `path` (never overwriting a file) and starts the writer. Refused
  // while a session runs or a file is open, and for a cap below 4096 bytes;
  // other failures leave the system error in error().
  bool open(const wchar_t* path, uint64_t max_bytes);

  // Queues one record; never blocks on file output and allocates nothing.
  // Null kind or text read as empty. Ignored unless the session accepts.
  void append(const char* kind, const char* text, uint64_t frame);

  // Asks the writer to write what is queued now rather than at its period.
  void wake_writer();

  // Writes the clean-shutdown record and everything queued, stops the writer
  // and closes the file. Counters keep their values.
  void close();

  // Whether appends are taken: false before open(), after close(), and once
  // a write failed or the size cap was reached.
  bool is_open() const { return accepting_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t written() const { return written_.load(); }
  uint32_t error() const { return error_.load(); }

 private:
  static DWORD WINAPI trace_writer_main(void* session);
  void run_writer();
  bool drain();
  bool write_record(const TraceRecord& record);
  bool flush_buffer();
  void stop_on_error(uint32_t code);

  TraceRecord ring_[kQueueCapacity]{};
  char buffer_[kBufferBytes]{};
  uint32_t buffered_ = 0;
  SRWLOCK lock_ = SRWLOCK_INIT;
  uint32_t head_ = 0;
  uint32_t count_ = 0;
  uint64_t next_seq_ = 0;
  uint64_t bytes_written_ = 0;
  uint64_t max_bytes_ = 0;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE wake_event_ = nullptr;
  HANDLE writer_thread_ = nullptr;
  std::atomic<bool> accepting_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> in_flight_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint32_t> error_{0};
};

}  // namespace vorla
