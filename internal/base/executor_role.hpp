#pragma once

#include <cassert>

#include "internal/base/thread_annotations.hpp"

namespace base {

// A serial executor (an Asio strand) as a capability: state that only code
// on the strand touches is GUARDED_BY(role), and a function that runs on it
// calls role.assertRunning() at its entry, which debug builds check against
// the strand itself. The analysis then knows the role is held for the rest
// of the function. The role refers to the strand, which must outlive it.
template <class Strand>
class CAPABILITY("executor") ExecutorRole {
 public:
  explicit ExecutorRole(const Strand& strand) : strand_(&strand) {}

  void assertRunning() const ASSERT_CAPABILITY(this) { assert(running()); }

  bool running() const { return strand_->running_in_this_thread(); }

 private:
  const Strand* strand_;
};

}  // namespace base
