// Clang's thread-safety attributes: a field marked GUARDED_BY(mutex) is read and written only
// with that mutex held, and clang (-Wthread-safety, the clang preset) checks every use. Other
// compilers see empty macros. The project's lockable type is platform::Mutex (mutex.h).
#pragma once

#if defined(__clang__)
#define CROWNFALL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CROWNFALL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the argument names it in diagnostics).
#define CAPABILITY(x) CROWNFALL_THREAD_ANNOTATION(capability(x))
// An RAII object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY CROWNFALL_THREAD_ANNOTATION(scoped_lockable)
// The field is used only with the lock held.
#define GUARDED_BY(x) CROWNFALL_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is used only with the lock held.
#define PT_GUARDED_BY(x) CROWNFALL_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock.
#define REQUIRES(...) CROWNFALL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) CROWNFALL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function gives the lock back.
#define RELEASE(...) CROWNFALL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) CROWNFALL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) CROWNFALL_THREAD_ANNOTATION(lock_returned(x))
// Leaves the function out of the analysis; every use says why.
#define NO_THREAD_SAFETY_ANALYSIS CROWNFALL_THREAD_ANNOTATION(no_thread_safety_analysis)
