#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/mutex.hpp"
#include "internal/relayclient/conn.hpp"

namespace app {

// The one pairing under way: its connection once it has registered its room,
// and the pairings still dialling. A new pairing or a cancel makes every
// earlier one stale, also one that is still dialling. Any thread may call.
class PairingSlot {
 public:
  // A new pairing begins to dial; its generation, which install() names.
  std::uint64_t beginDial() EXCLUDES(mu_);
  // Its dial has ended, one way or the other.
  void endDial() EXCLUDES(mu_);
  // Makes `conn` the current pairing's; false when a newer pairing or a
  // cancel came since `generation` began.
  bool install(std::shared_ptr<relayclient::Conn> conn, std::uint64_t generation) EXCLUDES(mu_);
  bool isCurrent(const std::shared_ptr<relayclient::Conn>& conn) EXCLUDES(mu_);
  // Ends whatever pairing there is; its connection, for the caller to close.
  std::shared_ptr<relayclient::Conn> cancel() EXCLUDES(mu_);
  // Lets go of `conn` when it is still the current one.
  void release(const std::shared_ptr<relayclient::Conn>& conn) EXCLUDES(mu_);
  // Returns once no pairing is dialling.
  void waitDialsEnded() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar dialsChanged_;
  std::shared_ptr<relayclient::Conn> conn_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  int dialling_ GUARDED_BY(mu_) = 0;
};

}  // namespace app
