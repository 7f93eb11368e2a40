/*
 * Counts running dials and numbers each one, so install() accepts a connection only if no later
 * beginDial() or cancel() has raised generation_; waitDialsEnded() returns only when every
 * beginDial() has had its endDial().
 */
#include "app/pairing_slot.hpp"

#include <utility>

namespace app {

std::uint64_t PairingSlot::beginDial() {
  base::MutexLock lock(mu_);
  ++dialling_;
  return ++generation_;
}

void PairingSlot::endDial() {
  {
    base::MutexLock lock(mu_);
    --dialling_;
  }
  dialsChanged_.notifyAll();
}

bool PairingSlot::install(std::shared_ptr<relayclient::Conn> conn, std::uint64_t generation) {
  base::MutexLock lock(mu_);
  // After two beginDial() calls from zero, generation_ is 2, so install(conn, 1) leaves conn_
  // untouched.
  if (generation != generation_) return false;
  conn_ = std::move(conn);
  return true;
}

bool PairingSlot::isCurrent(const std::shared_ptr<relayclient::Conn>& conn) {
  base::MutexLock lock(mu_);
  return conn_ == conn;
}

std::shared_ptr<relayclient::Conn> PairingSlot::cancel() {
  base::MutexLock lock(mu_);
  // Without this, a dial still under way could install its connection after the cancel.
  ++generation_;
  return std::exchange(conn_, nullptr);
}

void PairingSlot::release(const std::shared_ptr<relayclient::Conn>& conn) {
  base::MutexLock lock(mu_);
  // A late release from a replaced pairing must not drop its successor's connection.
  if (conn_ == conn) conn_.reset();
}

void PairingSlot::waitDialsEnded() {
  base::MutexLock lock(mu_);
  while (dialling_ > 0) dialsChanged_.wait(mu_);
}

}  // namespace app
