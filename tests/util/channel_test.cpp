/*
 * Checks a sender and receiver pair for order, timeouts and closing, with one value sent from a
 * second thread.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tq {
namespace {

TEST(Channel, DeliversInOrderAndTimesOut) {
  auto [tx, rx] = make_channel<int>();
  int v = 0;
  EXPECT_EQ(rx.recv_for(5, v), RecvStatus::timeout);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.recv_for(0, v), RecvStatus::value);
  EXPECT_EQ(v, 1);
  // The thread gets its own copy of the sender. The 2 was queued before it started, so 3 comes
  // last however the threads are scheduled.
  std::thread late([tx = tx] { tx.send(3); });
  EXPECT_EQ(rx.recv_for(1000, v), RecvStatus::value);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.recv_for(1000, v), RecvStatus::value);
  EXPECT_EQ(v, 3);
  late.join();
}

TEST(Channel, ClosesWhenEitherSideGoes) {
  auto [tx, rx] = make_channel<int>();
  tx.send(7);
  tx.reset();
  int v = 0;
  // What was queued still arrives; then the channel reads closed.
  EXPECT_EQ(rx.recv_for(0, v), RecvStatus::value);
  EXPECT_EQ(rx.recv_for(1000, v), RecvStatus::closed);

  auto [tx2, rx2] = make_channel<int>();
  rx2.close();
  EXPECT_FALSE(tx2.send(1));
  // A receiver that was never joined to a channel reads closed rather than timing out.
  EXPECT_EQ(Receiver<int>().recv_for(0, v), RecvStatus::closed);
}

}  // namespace
}  // namespace tq
