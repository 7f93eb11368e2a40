#pragma once

#include <cassert>

#include "internal/base/thread_annotations.hpp"

namespace base {

// A serial executor (an Asio strand) as a capability: a function that must
// run on it says REQUIRES(role), and its entry calls role.assertRunning(),
// which debug builds check against the strand itself. The analysis then
// knows the role is held for the rest of the function.
template <class Strand>
class CAPABILITY("executor") ExecutorRole {
 public:
  explicit ExecutorRole(const Strand& strand) : strand_(strand) {}

  void assertRunning() const ASSERT_CAPABILITY(this) {
    assert(strand_.running_in_this_thread());
  }

  const Strand& strand() const { return strand_; }

 private:
  Strand strand_;
};

}  // namespace base
