#pragma once
// Lock rules the compiler checks. Under clang with -Wthread-safety these
// macros become its thread-safety attributes, and code that touches a
// GUARDED_BY field without its lock, or calls a REQUIRES function without
// holding what it names, does not build (the clang-tsa build does this); other
// compilers see nothing.
//
// CAPABILITY marks a lock type, SCOPED_CAPABILITY a guard that holds one for
// its lifetime. GUARDED_BY(l) on a field: read and written only with l held;
// PT_GUARDED_BY(l): the same for what the pointer points to. REQUIRES(l):
// the caller holds l; EXCLUDES(l): the caller does not (the function takes
// it). NO_THREAD_SAFETY_ANALYSIS switches the check off for one function:
// every use says why the rule holds there anyway.

#if defined(__clang__)
#define VN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VN_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VN_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VN_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VN_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VN_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VN_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VN_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VN_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VN_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) VN_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VN_THREAD_ATTRIBUTE(no_thread_safety_analysis)
