// held_lock.cpp without its lock: the analysis must reject it.
#include "internal/base/mutex.hpp"

namespace {

class Counter {
 public:
  void bump() EXCLUDES(mu) {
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
