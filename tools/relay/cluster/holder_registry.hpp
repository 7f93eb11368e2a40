#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "tools/relay/cluster/nats_link.hpp"

namespace relay::cluster {

// How a claim of a receiver ID ended.
enum class ClaimOutcome {
  kClaimed,      // this node holds the ID now
  kTaken,        // a live connection on another node holds it
  kUnavailable,  // NATS or JetStream did not answer; nothing is decided
};

struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::kUnavailable;
  std::string holderNode;  // with kTaken: the node that holds the ID
  std::string error;       // with kUnavailable: why, for the log
};

struct RegistryOptions {
  // This node's ID: letters, digits, '-' and '_'. Unique among the nodes and
  // fresh at each start of the process, so that a restarted node never
  // mistakes its previous life's keys for its own.
  std::string nodeId;
  std::string holdersBucket = "glimmerdock-holders";
  std::string nodesBucket = "glimmerdock-nodes";
  int replicas = 1;
  // The heartbeat bucket's max age: a node whose heartbeat has not been
  // rewritten for this long counts as gone. Long enough to outlive a
  // one-minute NATS outage with the last heartbeat just before it.
  std::chrono::seconds heartbeatLease{150};
  std::chrono::seconds heartbeatEvery{20};
  // How long the holder's node has to answer a challenge (the hub's own
  // wait for a sign of life is 5 s).
  std::chrono::milliseconds challengeWait{7000};
};

// One live holder per receiver ID across all nodes.
//
// Two JetStream key-value buckets, created when missing: `holdersBucket`
// maps "receiver.<ID>" to the holding node's ID, written only by
// revision-checked create and update, and `nodesBucket` (with the max age
// `heartbeatLease`) has one heartbeat key "node.<node ID>" per live node,
// rewritten every `heartbeatEvery`. A holder key counts while its node's
// heartbeat does.
//
// A claim of an ID held on another node asks that node, with a request on
// "glimmerdock.node.<node ID>.challenge", whether its connection is alive;
// the holding node's registry passes the question to its ChallengeHook. The
// ID changes hands, by an update at the revision read, when that node has
// no subscriber there (NATS's no-responders status: the node is gone), when
// its heartbeat has expired, or when it answers "not alive". Of several
// nodes claiming at once, exactly one wins.
//
// When the link comes back after a loss, every ID held here is written
// again (the bucket re-created and the key created anew if NATS lost its
// store); an ID that another node took over meanwhile is reported to the
// LostHook and no longer held here.
//
// Threads: every method and every callback runs on the link's executor.
class HolderRegistry : public std::enable_shared_from_this<HolderRegistry> {
 public:
  // Asked on the executor whether the connection holding `receiverId` here
  // is alive (the hub pings it); `answer` may be called later, once.
  using ChallengeHook =
      std::function<void(const std::string& receiverId, std::function<void(bool alive)> answer)>;
  // `receiverId` now belongs to another node; the hub closes its connection.
  using LostHook = std::function<void(const std::string& receiverId)>;
  using ClaimHandler = std::function<void(ClaimResult)>;

  static base::Result<std::shared_ptr<HolderRegistry>> start(std::shared_ptr<NatsLink> link,
                                                             RegistryOptions options,
                                                             ChallengeHook challenge,
                                                             LostHook lost = {});
  HolderRegistry(const HolderRegistry&) = delete;
  HolderRegistry& operator=(const HolderRegistry&) = delete;

  const std::string& nodeId() const { return options_.nodeId; }

  // Makes this node the holder of `receiverId` if no live connection on
  // another node holds it; `done` is called once with the outcome. An ID this
  // node already holds is kClaimed at once: between its own connections the
  // hub decides. Without a NATS connection the outcome is kUnavailable.
  void claim(const std::string& receiverId, ClaimHandler done);
  // Gives up `receiverId` if this node still holds it: the key is deleted
  // only at the revision this node wrote, never another node's. `done`, if
  // given, hears whether the delete went through.
  void release(const std::string& receiverId, std::function<void(base::Status)> done = {});
  bool holds(const std::string& receiverId) const { return held_.contains(receiverId); }
  // Which node holds `receiverId` by the bucket (nullopt: none, or a node
  // whose heartbeat has expired), for routing a frame or a question there;
  // an error when NATS did not answer. A node found may have died since:
  // messages to it then come back as no-responders.
  using HolderHandler = std::function<void(base::Result<std::optional<std::string>>)>;
  void holderOf(const std::string& receiverId, HolderHandler done);
  std::size_t heldCount() const { return held_.size(); }
  // Passes that wrote every held ID again after a loss of NATS, completed.
  std::uint64_t reassertions() const { return reassertions_; }
  // Stops heartbeats and answers challenges with "not alive", and drops the
  // hooks; the keys stay.
  void stop();

 private:
  struct Buckets;
  HolderRegistry(std::shared_ptr<NatsLink> link, RegistryOptions options, ChallengeHook challenge,
                 LostHook lost);
  base::Status subscribe();
  void onLinkState(LinkState state);
  void onChallenge(NatsMessage message);
  void askHolder(const std::string& receiverId, std::string holderNode, std::uint64_t revision,
                 ClaimHandler done);
  void takeOver(const std::string& receiverId, std::uint64_t revision, ClaimHandler done);
  void finishClaim(const std::string& receiverId, ClaimResult result, std::uint64_t revision,
                   const ClaimHandler& done);
  void beat();
  void scheduleBeat(std::chrono::milliseconds after);
  void reassert();

  std::shared_ptr<NatsLink> link_;
  RegistryOptions options_;
  ChallengeHook challenge_;
  LostHook lost_;
  std::shared_ptr<Buckets> buckets_;  // used on the link's workers
  boost::asio::steady_timer beatTimer_;
  boost::asio::steady_timer reassertTimer_;
  // On the executor only:
  std::map<std::string, std::uint64_t> held_;  // receiver ID → revision written
  std::map<std::string, int> claiming_;        // claims under way here
  bool reasserting_ = false;
  std::uint64_t reassertions_ = 0;
  bool stopped_ = false;
};

}  // namespace relay::cluster
