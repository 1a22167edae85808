#pragma once
// Memory figures set by the test; every probe made from one FakeMemory reads the same values.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/memory.hpp"

namespace tq::fakes {

struct FakeMemory {
  std::atomic<uint64_t> total{16ull << 30};
  std::atomic<uint64_t> available{8ull << 30};
  std::atomic<int> reads{0};
  // The next `low_reads` reads report `low_available` instead.
  std::atomic<int> low_reads{0};
  std::atomic<uint64_t> low_available{0};

  class Probe final : public memory::MemoryProbe {
   public:
    explicit Probe(std::shared_ptr<FakeMemory> m) : m_(std::move(m)) {}
    std::optional<memory::MemoryFigures> read() override {
      ++m_->reads;
      if (m_->low_reads.load() > 0) {
        --m_->low_reads;
        return memory::MemoryFigures{m_->total.load(), m_->low_available.load()};
      }
      return memory::MemoryFigures{m_->total.load(), m_->available.load()};
    }

   private:
    std::shared_ptr<FakeMemory> m_;
  };
};

}  // namespace tq::fakes
