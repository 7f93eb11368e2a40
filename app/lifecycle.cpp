/*
 * Keeps start-up and receiver progress in flags that are never reset, so a wait that begins after
 * its event returns at once; the connection's last report sits behind a separate lock.
 */
#include "app/lifecycle.hpp"

namespace app {

void Lifecycle::storeSettled() {
  {
    base::MutexLock lock(mu_);
    storeSettled_ = true;
  }
  changed_.notifyAll();
}

void Lifecycle::waitStoreSettled(std::chrono::milliseconds limit) {
  // Fixed once, so that wake-ups without a settled store cannot stretch the wait beyond `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::MutexLock lock(mu_);
  while (!storeSettled_) {
    if (!changed_.waitUntil(mu_, deadline) && !storeSettled_) return;
  }
}

// Wakes nobody: this flag can only prolong waitReceiverStopped, not end it.
void Lifecycle::receiverStarted() {
  base::MutexLock lock(mu_);
  receiverStarted_ = true;
}

void Lifecycle::receiverStopped() {
  {
    base::MutexLock lock(mu_);
    receiverStopped_ = true;
  }
  changed_.notifyAll();
}

void Lifecycle::waitReceiverStopped() {
  base::MutexLock lock(mu_);
  while (receiverStarted_ && !receiverStopped_) changed_.wait(mu_);
}

void ConnectionStatus::setConnected(bool connected) {
  base::MutexLock lock(mu_);
  connected_ = connected;
}

bool ConnectionStatus::connected() {
  base::MutexLock lock(mu_);
  return connected_;
}

void ConnectionStatus::setState(relayclient::RelayState state) {
  base::MutexLock lock(mu_);
  state_ = std::move(state);
}

relayclient::RelayState ConnectionStatus::state() {
  base::MutexLock lock(mu_);
  return state_;
}

}  // namespace app
