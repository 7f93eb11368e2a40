#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>

#include "internal/base/executor_role.hpp"

namespace app {

// The application's own executors, on one pool of worker threads: one
// thread for each serial executor, so that a step that waits for the disk on
// one of them never holds up the others.
struct Executors {
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

  boost::asio::thread_pool workers{2};
  // The photo pipeline: each incoming frame's decryption and the picture's
  // write under a temporary name, one photo after another; the pairing
  // exchange's messages.
  Strand pipeline = boost::asio::make_strand(workers);
  // The grouped history writes, the pictures' final names and the
  // acknowledgements.
  Strand recorder = boost::asio::make_strand(workers);
  // Previews, two at a time on threads of their own that run at the lowest
  // priority (lowerThreadPriority): on a busy machine the photo path has the
  // cores first.
  boost::asio::thread_pool previews{2};

  // The two strands as capabilities: what runs only on one of them says so,
  // and debug builds check it where such a step begins.
  base::ExecutorRole<Strand> onPipeline{pipeline};
  base::ExecutorRole<Strand> onRecorder{recorder};
};

// Puts the calling thread at the lowest priority, once; for the previews'
// threads. Niceness is a thread's own on Linux, and threads it starts
// inherit it; elsewhere this does nothing.
inline void lowerThreadPriority() {
#ifdef __linux__
  thread_local const bool lowered = ::setpriority(PRIO_PROCESS, ::gettid(), 19) == 0;
  (void)lowered;
#endif
}

// Posts `work` to `strand` while the executors are alive; after the
// application has let them go, the work is dropped.
inline std::function<void(std::function<void()>)> poster(std::weak_ptr<Executors> executors,
                                                         Executors::Strand Executors::*strand) {
  return [executors = std::move(executors), strand](std::function<void()> work) {
    if (auto alive = executors.lock()) boost::asio::post(alive.get()->*strand, std::move(work));
  };
}

}  // namespace app
