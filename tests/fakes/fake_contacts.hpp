#pragma once
// An address book with fixed contents, or a fixed failure.
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/contacts.hpp"

namespace tq::testing {

class FakeContacts final : public contacts::Source {
 public:
  explicit FakeContacts(contacts::ReadResult answer) : answer_(std::move(answer)) {}
  contacts::ReadResult read_all(int64_t timeout_ms) override {
    last_timeout_ms = timeout_ms;
    ++reads;
    return answer_;
  }
  int64_t last_timeout_ms = -1;
  int reads = 0;

 private:
  contacts::ReadResult answer_;
};

}  // namespace tq::testing
