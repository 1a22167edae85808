/*
 * Renders an Error for the logs; a default-constructed one gives an empty string.
 */
#include "util/result.hpp"

namespace tq {

std::string Error::chain() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace tq
