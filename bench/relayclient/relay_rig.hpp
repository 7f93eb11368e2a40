#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/relayclient/relayclient.hpp"
#include "internal/wire/relay_messages.hpp"
#include "tests/support/subprocess.hpp"

namespace benchrelay {

inline constexpr std::size_t kFrameSize = std::size_t{8} << 20;
inline constexpr double kMiB = 1024.0 * 1024.0;

// A glimmerdock-relay process listening on a free loopback port.
struct RelayProcess {
  std::unique_ptr<testsupport::Subprocess> process;
  std::string url;

  RelayProcess() = default;
  RelayProcess(RelayProcess&&) = default;
  RelayProcess& operator=(RelayProcess&&) = default;
  ~RelayProcess();
};

// Starts the relay with `args` added to its command line.
base::Result<RelayProcess> startRelay(const std::vector<std::string>& args = {});

// The options that lift the relay's limit on connections from one client
// address, which the benchmarks' many loopback connections would otherwise
// hit; none when the relay has no such limit.
std::vector<std::string> unlimitedConnectionsPerAddress();

// Raises this process's limit on open files to its hard limit, so that it
// and the relay it starts may hold thousands of connections.
void raiseOpenFileLimit();

// Dials `url` and registers the connection as `kind` (kRegisterReceiver or
// kRegisterSender) under `receiverID`.
base::Result<std::shared_ptr<relayclient::Conn>> dialRegistered(
    const std::string& url, wire::RelayMessageKind kind, const std::string& receiverID,
    const relayclient::DialOptions& options = {});

// A photo frame of a given total size whose header nonce is rewritten for
// each send, so that every frame on the wire carries its own nonce as a
// phone's do, without building (and copying) a new frame each time.
class BenchFrame {
 public:
  static BenchFrame make(std::size_t size);

  // Writes a nonce made from `sequence` into the header.
  void stamp(std::uint64_t sequence);
  const base::Bytes& bytes() const { return bytes_; }

 private:
  base::Bytes bytes_;
  std::size_t nonceAt_ = 0;
};

// Sends a small frame until one reaches the receiver: a relay that has not
// yet taken the receiver's registration when the sender's first frame comes
// answers "receiver_offline" and drops the frame. `arrived` waits a little
// for the probe at the receiver and tells whether it came.
base::Status routeProbe(relayclient::Conn& sender, const std::function<bool()>& arrived);

// Sends `count` frames through `sender`, each stamped with the next
// `sequence`, and gives the seconds from the first write until a consumer
// thread has taken the last whole from `receiver`'s queue. The consumer
// acknowledges each frame as it takes it, as a desktop does: the relay stops
// reading a sender whose frames wait for answers.
base::Result<double> relaySeconds(relayclient::Conn& sender, relayclient::Conn& receiver,
                                  BenchFrame& frame, std::size_t count, std::uint64_t& sequence);

}  // namespace benchrelay
