/*
 * Asks the system's contacts source for the address books, once with no reachable session bus and
 * once over a real one. The result is either contacts or a Failure with a kind and a message, and
 * the tests check the kind and how the message begins. EnvVar puts the environment back
 * afterwards, so the first test doesn't take the bus from the second.
 */
#include "platform/contacts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace tq::contacts {
namespace {

// Restores one environment variable when the test ends.
class EnvVar {
 public:
  // Copies the value, because a later setenv may invalidate the pointer from getenv. The name is
  // kept as a pointer and must outlive the object, as a literal does.
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Contacts, WithoutASessionBusTheBooksCantBeRead) {
  // Both are changed because D-Bus clients can find the bus at a socket in the runtime directory
  // when the address is unset.
  EnvVar bus("DBUS_SESSION_BUS_ADDRESS"), run("XDG_RUNTIME_DIR");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-tq-runtime", 1);
  ReadResult r = system_source().read_all(5'000);
  ASSERT_TRUE(std::holds_alternative<Failure>(r));
  const auto& f = std::get<Failure>(r);
  EXPECT_EQ(f.kind, Failure::Kind::unreadable);
  EXPECT_EQ(f.message.rfind("contacts can't be read: ", 0), 0u) << f.message;
}

TEST(Contacts, ASessionBusAnswersWithinTheBound) {
  if (!getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session (scripts/test starts one)";
  const auto start = std::chrono::steady_clock::now();
  ReadResult r = system_source().read_all(3'000);
  const auto took = std::chrono::steady_clock::now() - start;
  // Leaves 2 s of slack over the 3 s limit.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Without Evolution Data Server's services the answer is the clear failure; with them,
  // whatever the address books hold.
  if (auto* f = std::get_if<Failure>(&r)) {
    EXPECT_NE(f->kind, Failure::Kind::denied);
    EXPECT_EQ(f->message.rfind("contacts ", 0), 0u) << f->message;
  }
}

}  // namespace
}  // namespace tq::contacts
