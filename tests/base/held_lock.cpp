// Holds its lock wherever it must: compiles under the thread-safety analysis
// (its twin missing_lock.cpp does not).
#include "internal/base/mutex.hpp"

namespace {

class Counter {
 public:
  void bump() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    ++count;
    bumpLocked();
  }

 private:
  void bumpLocked() REQUIRES(mu) { ++count; }

  base::Mutex mu;
  int count GUARDED_BY(mu) = 0;
};

}  // namespace

int main() {
  Counter counter;
  counter.bump();
}
