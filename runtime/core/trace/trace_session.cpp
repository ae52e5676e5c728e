/*
 * Moves records from appending threads to a file through a ring guarded by lock_. append() copies
 * a record in, and the writer thread takes records out one at a time, formats them into buffer_
 * and writes that in batches. The buffer and byte count belong to the writer while it runs and
 * need no lock. A failed write or the size cap sets error_, which ends the writer's loop, but the
 * handles stay until close(). open() and close() change those handles without a lock, so calls to
 * them must not overlap.
 */
#include "runtime/core/trace/trace_session.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/qpc.h"
#include "runtime/core/srw_lock.h"
#include "runtime/core/trace/guarded_text.h"
#include "runtime/core/trace/trace_session_testing.h"

namespace vorla {
namespace {

std::atomic<void (*)()> g_writer_hold{nullptr};

// Keeps error() non-zero after a failure that left no system code; run_writer() stops on a
// non-zero value only.
uint32_t last_error_or(uint32_t fallback) {
  const DWORD code = GetLastError();
  return code != 0 ? code : fallback;
}

}  // namespace

bool TraceSession::open(const wchar_t* path, uint64_t max_bytes) {
  // The thread handle outlives a writer that stopped on an error, so such a session needs close()
  // before it can open again. A refusal here leaves the old counters as they were.
  if (writer_thread_ || file_ != INVALID_HANDLE_VALUE || max_bytes < kMinimumMaxBytes || !path)
    return false;
  buffered_ = 0;
  head_ = 0;
  count_ = 0;
  next_seq_ = 0;
  error_.store(0);
  dropped_.store(0);
  written_.store(0);

  file_ = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    error_.store(last_error_or(kErrorWriteFailed));
    return false;
  }
  // Auto-reset: a signal set while the writer is busy stays set until its next wait, so a wake-up
  // is not lost.
  wake_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake_event_) {
    error_.store(last_error_or(kErrorWriteFailed));
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return false;
  }
  max_bytes_ = max_bytes;
  bytes_written_ = 0;
  // Must be cleared before the thread starts, or a reopened session's writer could see the old
  // stop and quit after one pass.
  stop_.store(false);
  accepting_.store(true);
  writer_thread_ = CreateThread(nullptr, 0, &TraceSession::trace_writer_main, this, 0, nullptr);
  if (!writer_thread_) {
    error_.store(last_error_or(kErrorWriteFailed));
    accepting_.store(false);
    CloseHandle(wake_event_);
    wake_event_ = nullptr;
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return false;
  }

  char header[256];
  std::snprintf(header, sizeof header,
                "schema=1 pid=%lu qpc_frequency=%lld max_bytes=%llu "
                "native_text=byte_escaped delivery=before_handler",
                static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<long long>(qpc_frequency()),
                static_cast<unsigned long long>(max_bytes));
  append("session", header, 0);
  return true;
}

void TraceSession::append(const char* kind, const char* text, uint64_t frame) {
  // Counted before accepting_ is tested. close() clears the flag first and then waits for the
  // count, so either this call sees the flag cleared or close() waits for it. Testing first would
  // let an append reach an event handle that is already closed.
  in_flight_.fetch_add(1);
  if (!accepting_.load()) {
    in_flight_.fetch_sub(1);
    return;
  }
  // Everything slow or faulting happens before the lock: the counter read,
  // and the guarded copies of strings that may point into freed game memory.
  TraceRecord record{};
  record.qpc = qpc_now();
  record.frame = frame;
  record.thread = GetCurrentThreadId();
  copy_text_guarded(record.kind, sizeof record.kind, kind);
  record.truncated = copy_text_guarded(record.text, sizeof record.text, text) ? 1 : 0;

  uint32_t queued = 0;
  {
    ExclusiveLock hold(lock_);
    // Numbered under the lock, so ring order matches number order. A dropped record still uses up
    // its number, which leaves a visible gap in the file.
    record.seq = ++next_seq_;
    if (accepting_.load()) {
      if (count_ == kQueueCapacity) {
        // A full ring keeps what it holds and gives up the new record.
        dropped_.fetch_add(1);
      } else {
        // The mask wraps the index: head_ 2040 with count_ 10 gives 2050 & 2047 = slot 2.
        ring_[(head_ + count_) & (kQueueCapacity - 1)] = record;
        ++count_;
      }
    }
    queued = count_;
  }
  // Below 32 queued records no signal is sent, and the writer finds them when its 250 ms wait runs
  // out.
  if (queued >= kWakeThreshold && wake_event_) SetEvent(wake_event_);
  in_flight_.fetch_sub(1);
}

void TraceSession::wake_writer() {
  if (wake_event_) SetEvent(wake_event_);
}

void TraceSession::close() {
  if (writer_thread_) {
    // Has to come before accepting_ is cleared, or append() would ignore it.
    append("session_end", "clean_shutdown", 0);
    accepting_.store(false);
    // No append may still be inside the session once the writer is joined.
    while (in_flight_.load() != 0) SwitchToThread();
    // Set only after the last append has left, so the writer's final drain sees every queued
    // record.
    stop_.store(true);
    SetEvent(wake_event_);
    WaitForSingleObject(writer_thread_, INFINITE);
    CloseHandle(writer_thread_);
    writer_thread_ = nullptr;
  }
  if (wake_event_) {
    CloseHandle(wake_event_);
    wake_event_ = nullptr;
  }
  if (file_ != INVALID_HANDLE_VALUE) {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
}

DWORD WINAPI TraceSession::trace_writer_main(void* session) {
  static_cast<TraceSession*>(session)->run_writer();
  return 0;
}

void TraceSession::run_writer() {
  do {
    WaitForSingleObject(wake_event_, kWriterPeriodMs);
    if (void (*hold)() = g_writer_hold.load()) hold();
    drain();
    flush_buffer();
  } while (!stop_.load() && error_.load() == 0);
  // A session stopped by an error writes nothing more; an orderly stop
  // writes what close() queued last, session_end included.
  if (error_.load() == 0) {
    drain();
    flush_buffer();
  }
  FlushFileBuffers(file_);
}

bool TraceSession::drain() {
  TraceRecord record;
  for (;;) {
    {
      // Held just long enough to copy one record out, so appenders do not wait for formatting or
      // file output.
      ExclusiveLock hold(lock_);
      if (count_ == 0) return true;
      record = ring_[head_];
      head_ = (head_ + 1) & (kQueueCapacity - 1);
      --count_;
    }
    if (!write_record(record)) return false;
  }
}

bool TraceSession::write_record(const TraceRecord& record) {
  char line[kTraceLineCapacity];
  const size_t length = format_trace_line(record, dropped_.load(), line, sizeof line);
  if (length == 0) return false;

  // bytes_written_ includes lines still in the buffer. With a cap of 4096 the records may fill
  // 4096 - 512 = 3584 bytes; at 3400, a line of 184 still fits and one of 185 ends the capture.
  if (bytes_written_ + length + kClosingReserve <= max_bytes_) {
    // A line is below 6800 bytes, so it fits once the flush has emptied the 65536-byte buffer.
    if (buffered_ + length > kBufferBytes && !flush_buffer()) return false;
    std::memcpy(buffer_ + buffered_, line, length);
    buffered_ += static_cast<uint32_t>(length);
    bytes_written_ += length;
    written_.fetch_add(1);
    return true;
  }

  // The closing line goes straight to the file, so the buffered lines must get there first to keep
  // the order.
  if (!flush_buffer()) return false;
  char closing[kCaptureStoppedLineCapacity];
  const size_t closing_length =
      format_capture_stopped_line(record, dropped_.load(), closing, sizeof closing);
  if (closing_length != 0 && bytes_written_ + closing_length <= max_bytes_) {
    DWORD wrote = 0;
    if (WriteFile(file_, closing, static_cast<DWORD>(closing_length), &wrote, nullptr) &&
        wrote == closing_length) {
      bytes_written_ += closing_length;
      written_.fetch_add(1);
    }
  }
  // Set even if the closing line could not be written, so the capture ends either way.
  stop_on_error(kErrorSizeCap);
  return false;
}

bool TraceSession::flush_buffer() {
  if (buffered_ == 0) return true;
  DWORD wrote = 0;
  // A short write counts as a failure too. The buffer keeps its bytes, but the error stops the
  // writer, so they are not tried again.
  if (WriteFile(file_, buffer_, buffered_, &wrote, nullptr) && wrote == buffered_) {
    buffered_ = 0;
    return true;
  }
  stop_on_error(last_error_or(kErrorWriteFailed));
  return false;
}

void TraceSession::stop_on_error(uint32_t code) {
  // Stored before accepting_ is cleared, so a thread that sees the session closed by an error
  // already finds the code.
  error_.store(code);
  accepting_.store(false);
}

#if defined(VORLA_TEST_SEAMS)
void set_trace_writer_hold_for_testing(void (*hold)()) { g_writer_hold.store(hold); }
#endif

}  // namespace vorla
