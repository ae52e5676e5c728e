#pragma once
// A bridge over the real IR session and client with the recording back end
// of the command-stream tests, for the tests of what the bridge and the
// device's shader API send: every operation the back end runs is kept.

#include <memory>
#include <vector>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"
#include "tests/d3d8vk/sent_operations.h"
#include "tests/ir/stream/fake_backend.h"

namespace vorla::testing {

class RecordingBridge {
 public:
  RecordingBridge() : session_(config()), client_(&session_, nullptr), bridge_(client_) {
    state->on_execute = [this](const ir::Operation& operation) { sent.record(operation); };
  }

  vk::irbridge::Bridge& bridge() { return bridge_; }
  // Makes every operation of `Record`'s kind answer with a failure status.
  template <typename Record>
  void fail_every() {
    state->status_on = ir::kAlternativeIndex<Record>;
    state->status = 3;
  }
  template <typename Record>
  std::vector<Record> sent_of() {
    return sent.of<Record>();
  }

  // Before the bridge: its destruction still sends Close.
  std::shared_ptr<ir::stream_testing::FakeBackendState> state =
      std::make_shared<ir::stream_testing::FakeBackendState>();

 private:
  ir::SessionConfig config() {
    ir::SessionConfig c;
    c.mode = ir::ExecutionMode::Inline;
    c.backend_factory = ir::stream_testing::fake_backend_factory(state);
    return c;
  }

  ir::Session session_;
  ir::Client client_;

 public:
  SentOperations sent{client_};

 private:
  vk::irbridge::Bridge bridge_;
};

}  // namespace vorla::testing
