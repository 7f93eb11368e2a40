#pragma once

#include <chrono>

#include "internal/base/mutex.hpp"
#include "internal/relayclient/persistent_receiver.hpp"

namespace app {

// Where start-up and the receiver stand, for the calls that wait for them.
class Lifecycle {
 public:
  // Start-up has opened the store, or given up.
  void storeSettled() EXCLUDES(mu_);
  // Waits up to `limit` for that.
  void waitStoreSettled(std::chrono::milliseconds limit) EXCLUDES(mu_);
  void receiverStarted() EXCLUDES(mu_);
  void receiverStopped() EXCLUDES(mu_);
  // Returns once a receiver that started has stopped.
  void waitReceiverStopped() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  bool storeSettled_ GUARDED_BY(mu_) = false;
  bool receiverStarted_ GUARDED_BY(mu_) = false;
  bool receiverStopped_ GUARDED_BY(mu_) = false;
};

// The receiver's connection as it last reported it.
class ConnectionStatus {
 public:
  void setConnected(bool connected) EXCLUDES(mu_);
  bool connected() EXCLUDES(mu_);
  void setState(relayclient::RelayState state) EXCLUDES(mu_);
  relayclient::RelayState state() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  bool connected_ GUARDED_BY(mu_) = false;
  relayclient::RelayState state_ GUARDED_BY(mu_);
};

}  // namespace app
