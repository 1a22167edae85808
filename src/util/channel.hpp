#pragma once
// An unbounded channel between threads: senders never wait, the one receiver waits with a
// time-out. A send fails once the receiver is gone; the receiver sees the channel closed
// once every sender is gone and nothing is left queued.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tq {

namespace channel_detail {
template <typename T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace channel_detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard<std::mutex> lk(s_->mu);
      ++s_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver has been dropped (the value is discarded).
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<channel_detail::State<T>> s_;
};

enum class RecvStatus { value, timeout, closed };

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits up to timeout_ms for a value. A receiver that was never connected is closed.
  RecvStatus recv_for(int64_t timeout_ms, T& out) {
    if (!s_) return RecvStatus::closed;
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                    [this] { return !s_->queue.empty() || s_->senders == 0; });
    if (!s_->queue.empty()) {
      out = std::move(s_->queue.front());
      s_->queue.pop_front();
      return RecvStatus::value;
    }
    return s_->senders == 0 ? RecvStatus::closed : RecvStatus::timeout;
  }
  void close() {
    if (!s_) return;
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }

 private:
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tq
