// The attributes of clang's thread-safety analysis (-Wthread-safety): which lock guards a
// field, which locks a function needs, takes or gives back. Other compilers (gcc, mingw-w64's
// gcc) see nothing; a clang build checks every access to a guarded field and every call of a
// function that needs a lock against the locks held at that point.
#pragma once

#if defined(__clang__)
#define RC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RC_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define CAPABILITY(x) RC_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY RC_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) RC_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) RC_THREAD_ANNOTATION(pt_guarded_by(x))
// A lock taken only after (before) the others named.
#define ACQUIRED_AFTER(...) RC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) RC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// A function called with the locks held, which it leaves held.
#define REQUIRES(...) RC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks (and returns holding them), or gives them back.
#define ACQUIRE(...) RC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns true.
#define TRY_ACQUIRE(...) RC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function called without the locks (it takes them itself).
#define EXCLUDES(...) RC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that checks the lock is held (the analysis takes it as held afterwards).
#define ASSERT_CAPABILITY(x) RC_THREAD_ANNOTATION(assert_capability(x))
// A function that returns the lock guarding what it is called on.
#define RETURN_CAPABILITY(x) RC_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis skips (with a comment saying why it is right).
#define NO_THREAD_SAFETY_ANALYSIS RC_THREAD_ANNOTATION(no_thread_safety_analysis)
