/*
 * Carries out the registry's bucket operations as blocking NATS calls and reports most of them as
 * a Step that tells the caller what to do next. Each operation gets its bucket through
 * boundBucket(), which keeps bound handles until forget() drops them. Ownership of a key changes
 * only by a create or by an update at a known revision, so the server decides between nodes that
 * race. Several workers may be in here at once; the mutex guards the cached handles and is not
 * held during round trips.
 */
#include "tools/relay/cluster/kv_buckets.hpp"

namespace relay::cluster {

namespace {

// The value and revision mean something only when the status is NATS_OK.
struct Entry {
  natsStatus status = NATS_OK;
  std::string value;
  std::uint64_t revision = 0;
};

Entry readKey(kvStore* kv, const std::string& key) {
  Entry out;
  kvEntry* entry = nullptr;
  out.status = kvStore_Get(&entry, kv, key.c_str());
  if (out.status == NATS_OK) {
    // The bytes belong to the entry, so they are copied before it is destroyed. A null pointer is
    // replaced because assign() must not be given one.
    const char* data = static_cast<const char*>(kvEntry_Value(entry));
    out.value.assign(data == nullptr ? "" : data, kvEntry_ValueLen(entry));
    out.revision = kvEntry_Revision(entry);
    kvEntry_Destroy(entry);
  }
  return out;
}

}  // namespace

// Accepts 1 to 200 ASCII letters, digits, '-' and '_': "node-1" passes, while "node.1" and the
// empty string do not.
bool isKeyToken(const std::string& text) {
  if (text.empty() || text.size() > 200) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Both beat() and heartbeatAlive() build the key here; if they differed, every node would look
// gone to the others.
std::string heartbeatKey(const std::string& nodeId) { return "node." + nodeId; }

base::Result<KvPtr> KvBuckets::bind(const std::string& bucket, std::chrono::seconds maxAge) {
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, handles->jetStream, bucket.c_str());
  // The bucket is created only when it is missing. One that exists keeps its settings, so a
  // changed replica count or lease has no effect on it here.
  if (s == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    config.History = 1;
    config.Replicas = options.replicas;
    config.StorageType = js_FileStorage;
    // The TTL is in nanoseconds: a lease of 150 s becomes 150,000,000,000, and 0 means that keys
    // do not expire.
    config.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(maxAge).count();
    s = js_CreateKeyValue(&kv, handles->jetStream, &config);
  }
  if (s != NATS_OK) return std::unexpected(natsError("nats: key-value bucket " + bucket, s));
  return KvPtr(kv, kvStore_Destroy);
}

base::Result<KvPtr> KvBuckets::holdersBucket() {
  // Holder keys have no age limit; whether one still counts is decided by its node's heartbeat.
  return boundBucket(&KvBuckets::holders, options.holdersBucket, std::chrono::seconds(0));
}

base::Result<KvPtr> KvBuckets::nodesBucket() {
  return boundBucket(&KvBuckets::nodes, options.nodesBucket, options.heartbeatLease);
}

base::Result<KvPtr> KvBuckets::boundBucket(KvPtr KvBuckets::*handle, const std::string& bucket,
                                           std::chrono::seconds maxAge) {
  std::uint64_t bindingSince = 0;
  {
    base::MutexLock lock(mu);
    // The caller gets its own shared pointer, so a forget() on another worker cannot destroy a
    // handle in the middle of a call.
    if (this->*handle) return this->*handle;
    // Remembers which generation the binding belongs to. If it starts at 3 and a forget() makes it
    // 4 meanwhile, the new handle is returned but not cached.
    bindingSince = forgotten;
  }
  // Bound without the lock: binding takes JetStream round trips, which the
  // other workers' calls must not wait behind.
  auto bound = bind(bucket, maxAge);
  if (!bound) return bound;
  base::MutexLock lock(mu);
  // A handle bound before a forget() may be one NATS has lost since: it
  // serves this call, and the next binds afresh.
  if (forgotten != bindingSince) return bound;
  // Two workers may have bound the same bucket at once. The first to get here stores its handle;
  // the other returns the stored one and drops its own.
  if (!(this->*handle)) this->*handle = *bound;
  return this->*handle;
}

void KvBuckets::forget() {
  base::MutexLock lock(mu);
  holders.reset();
  nodes.reset();
  ++forgotten;
  // The heartbeat may have been lost with the store, so the next tryClaim() must write one before
  // it claims.
  beaten = false;
}

// Creates the key, or finds out who has it: a key of this node or of one without a heartbeat is
// overwritten at the revision read, and any other leads to kAsk.
Step KvBuckets::tryClaim(const std::string& key) {
  const std::string& self = options.nodeId;
  std::string lastError = "nats: key-value create " + key + " failed";
  // A holder key counts only with its node's heartbeat. Without this, another node could take the
  // fresh key as expired.
  if (!beaten) {
    if (auto beat = this->beat(); !beat) return Step{Step::kUnavailable, 0, {}, beat.error().message};
  }
  // Only the "neither created nor there" case goes round again, with a newly bound bucket; every
  // other result returns at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto kv = holdersBucket();
    if (!kv) return Step{Step::kUnavailable, 0, {}, kv.error().message};
    std::uint64_t revision = 0;
    natsStatus s = kvStore_Create(&revision, kv->get(), key.c_str(), self.data(),
                                  static_cast<int>(self.size()));
    if (s == NATS_OK) return Step{Step::kClaimed, revision, self, {}};
    lastError = natsError("nats: key-value create " + key, s).message;
    Entry found = readKey(kv->get(), key);
    if (found.status == NATS_NOT_FOUND) {
      // Neither created nor there: deleted meanwhile, or the bucket is gone.
      forget();
      continue;
    }
    if (found.status != NATS_OK) {
      forget();
      return Step{Step::kUnavailable, 0, {}, natsError("nats: key-value get " + key, found.status).message};
    }
    // The key can name this node although the registry does not hold it, for instance when a
    // create was stored but its acknowledgement was lost. Writing it again yields a revision this
    // node knows.
    if (found.value == self) return update(kv->get(), key, found.revision);
    if (!heartbeatAlive(found.value)) return update(kv->get(), key, found.revision);
    return Step{Step::kAsk, found.revision, found.value, {}};
  }
  return Step{Step::kUnavailable, 0, {}, lastError};
}

Step KvBuckets::holder(const std::string& key) {
  auto kv = holdersBucket();
  if (!kv) return Step{Step::kUnavailable, 0, {}, kv.error().message};
  Entry found = readKey(kv->get(), key);
  // An empty error text marks "no holder" as opposed to a failed lookup; holderOf() relies on the
  // difference. An expired heartbeat is reported the same way.
  if (found.status == NATS_NOT_FOUND) return Step{Step::kUnavailable, 0, {}, {}};
  if (found.status != NATS_OK) {
    forget();
    return Step{Step::kUnavailable, 0, {}, natsError("nats: key-value get " + key, found.status).message};
  }
  if (!heartbeatAlive(found.value)) return Step{Step::kUnavailable, 0, {}, {}};
  return Step{Step::kTaken, found.revision, found.value, {}};
}

bool KvBuckets::heartbeatAlive(const std::string& node) {
  auto kv = nodesBucket();
  if (!kv) return true;  // cannot tell: take the node as alive
  Entry beat = readKey(kv->get(), heartbeatKey(node));
  // Only a missing key means gone. A failed read also counts as alive, since a mistake the other
  // way would take an ID from a live node.
  return beat.status != NATS_NOT_FOUND;
}

Step KvBuckets::update(kvStore* kv, const std::string& key, std::uint64_t revision) {
  const std::string& self = options.nodeId;
  std::uint64_t written = 0;
  natsStatus s = kvStore_Update(&written, kv, key.c_str(), self.data(),
                                static_cast<int>(self.size()), revision);
  if (s == NATS_OK) return Step{Step::kClaimed, written, self, {}};
  // The update can fail because another node wrote first or because the call itself failed.
  // Reading the key back tells them apart: another node's name means the key is taken, anything
  // else stays undecided.
  Entry found = readKey(kv, key);
  if (found.status == NATS_OK && found.value != self) {
    return Step{Step::kTaken, found.revision, found.value, {}};
  }
  return Step{Step::kUnavailable, 0, {}, natsError("nats: key-value update " + key, s).message};
}

Step KvBuckets::takeOver(const std::string& key, std::uint64_t revision) {
  auto kv = holdersBucket();
  if (!kv) return Step{Step::kUnavailable, 0, {}, kv.error().message};
  return update(kv->get(), key, revision);
}

// Tries the cheapest case first, an update at the revision held. If that was 12 and NATS lost its
// store, the update fails, the read finds nothing and the key is created anew with a new revision.
Step KvBuckets::reassert(const std::string& key, std::uint64_t revision) {
  auto kv = holdersBucket();
  if (!kv) return Step{Step::kUnavailable, 0, {}, kv.error().message};
  const std::string& self = options.nodeId;
  std::uint64_t written = 0;
  natsStatus s = kvStore_Update(&written, kv->get(), key.c_str(), self.data(),
                                static_cast<int>(self.size()), revision);
  if (s == NATS_OK) return Step{Step::kClaimed, written, self, {}};
  Entry found = readKey(kv->get(), key);
  if (found.status == NATS_NOT_FOUND) {
    s = kvStore_Create(&written, kv->get(), key.c_str(), self.data(), static_cast<int>(self.size()));
    if (s == NATS_OK) return Step{Step::kClaimed, written, self, {}};
    // The create can lose to another node that claimed the ID in between, so the key is read once
    // more to see whose it is.
    found = readKey(kv->get(), key);
  }
  if (found.status != NATS_OK) {
    forget();
    return Step{Step::kUnavailable, 0, {}, natsError("nats: key-value get " + key, found.status).message};
  }
  if (found.value != self) return Step{Step::kTaken, found.revision, found.value, {}};
  // The key is still this node's, only at another revision than the one remembered, so it is
  // written at the revision just read.
  return update(kv->get(), key, found.revision);
}

base::Status KvBuckets::erase(const std::string& key, std::uint64_t revision) {
  auto kv = holdersBucket();
  if (!kv) return std::unexpected(kv.error());
  // The delete is published by hand as a marker on the key's own subject, so that it can carry a
  // revision check. For the ID "ab" and the default bucket the subject is
  // "$KV.glimmerdock-holders.receiver.6162".
  std::string subject = "$KV." + options.holdersBucket + "." + key;
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0);
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "KV-Operation", "DEL");
  jsPubOptions publish;
  jsPubOptions_Init(&publish);
  // A key's revision is the sequence of the last message on its subject. If another node has
  // written since, the server refuses the delete and that node's key survives.
  publish.ExpectLastSubjectSeq = revision;
  jsPubAck* ack = nullptr;
  if (s == NATS_OK) s = js_PublishMsg(&ack, handles->jetStream, msg, &publish, nullptr);
  // Reached whichever step failed; what was never created is still null.
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  if (s != NATS_OK) return std::unexpected(natsError("nats: key-value delete " + key, s));
  return {};
}

base::Status KvBuckets::beat() {
  auto kv = nodesBucket();
  if (!kv) return std::unexpected(kv.error());
  std::string key = heartbeatKey(options.nodeId);
  // heartbeatAlive() checks only that the key exists. What counts is the write, which starts the
  // key's age anew.
  std::string value = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  natsStatus s = kvStore_PutString(nullptr, kv->get(), key.c_str(), value.c_str());
  if (s != NATS_OK) {
    // Drops the handles so that the next beat binds again, and creates the bucket if it has gone.
    forget();
    return std::unexpected(natsError("nats: heartbeat", s));
  }
  beaten = true;
  return {};
}

}  // namespace relay::cluster
