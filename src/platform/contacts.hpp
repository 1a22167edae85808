#pragma once
// The user's address books. On Linux they live in Evolution Data Server; when its registry
// or address books can't be reached the read answers a clear "can't be read" failure. Every
// read is bounded in time: a hung service never holds the caller past its deadline.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tq::contacts {

struct Contact {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> organization;

  bool operator==(const Contact&) const = default;
};

struct Failure {
  enum class Kind { denied, unreadable, timed_out };
  Kind kind = Kind::unreadable;
  std::string message;
};

using ReadResult = std::variant<std::vector<Contact>, Failure>;

class Source {
 public:
  virtual ~Source() = default;
  // Every contact of every enabled address book, book by book. Returns by timeout_ms.
  virtual ReadResult read_all(int64_t timeout_ms) = 0;
};

// Evolution Data Server's address books (or the clear failure where it isn't there).
Source& system_source();

}  // namespace tq::contacts
