#pragma once
// What the recording back end has been sent, read once the stream has run
// it: asynchronous operations wait in the stream until a synchronous one
// publishes it, so each read first makes an inspection, which runs
// everything recorded before it.

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "runtime/ir/operation.h"
#include "runtime/ir/stream/client.h"

namespace vorla::testing {

class SentOperations {
 public:
  explicit SentOperations(ir::Client& client) : client_(&client) {}

  // Called by the back end as it executes each operation.
  void record(const ir::Operation& operation) { operations_.push_back(operation); }

  void drain() {
    ASSERT_TRUE(client_->inspect_memory().has_value());
    std::erase_if(operations_, [](const ir::Operation& operation) {
      return std::holds_alternative<ir::Inspect>(operation);
    });
  }
  template <typename Record>
  std::vector<Record> of() {
    drain();
    std::vector<Record> records;
    for (const ir::Operation& operation : operations_) {
      if (const auto* record = std::get_if<Record>(&operation)) records.push_back(*record);
    }
    return records;
  }
  bool none() {
    drain();
    return operations_.empty();
  }
  // As recorded so far, without waiting for the stream.
  const std::vector<ir::Operation>& recorded() const { return operations_; }
  void forget() {
    drain();
    operations_.clear();
  }

 private:
  ir::Client* client_;
  std::vector<ir::Operation> operations_;
};

}  // namespace vorla::testing
