#pragma once

// Clang's thread-safety attributes, as macros that vanish for other
// compilers. Clang with -Wthread-safety then checks at compile time that a
// field marked GUARDED_BY(mu) is touched only with `mu` held, and that a
// function marked REQUIRES(mu) is called only with it held.
// https://clang.llvm.org/docs/ThreadSafetyAnalysis.html

#if defined(__clang__)
#define GLIMMERDOCK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define GLIMMERDOCK_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks (or executors a piece of code must run on).
#define CAPABILITY(name) GLIMMERDOCK_THREAD_ATTRIBUTE(capability(name))
// An object that holds a capability for its lifetime, as a lock guard does.
#define SCOPED_CAPABILITY GLIMMERDOCK_THREAD_ATTRIBUTE(scoped_lockable)

// The field is read and written only with the capability held.
#define GUARDED_BY(x) GLIMMERDOCK_THREAD_ATTRIBUTE(guarded_by(x))
// What the pointer points to is read and written only with it held.
#define PT_GUARDED_BY(x) GLIMMERDOCK_THREAD_ATTRIBUTE(pt_guarded_by(x))

// Lock order: this lock is taken after (before) the ones named.
#define ACQUIRED_AFTER(...) GLIMMERDOCK_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) GLIMMERDOCK_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))

// The caller holds the capability (exclusively, or at least shared).
#define REQUIRES(...) GLIMMERDOCK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) GLIMMERDOCK_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// The caller must not hold it: the function takes it itself.
#define EXCLUDES(...) GLIMMERDOCK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

#define ACQUIRE(...) GLIMMERDOCK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) GLIMMERDOCK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GLIMMERDOCK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// After the call the capability is known to be held (a run-time check).
#define ASSERT_CAPABILITY(x) GLIMMERDOCK_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) GLIMMERDOCK_THREAD_ATTRIBUTE(lock_returned(x))

// For the rare function whose locking the analysis cannot follow; say why
// beside each use.
#define NO_THREAD_SAFETY_ANALYSIS GLIMMERDOCK_THREAD_ATTRIBUTE(no_thread_safety_analysis)
