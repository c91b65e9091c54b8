// Linked into the test programs of a ThreadSanitizer build only.
//
// Qt starts child processes with clone(CLONE_VM | CLONE_VFORK). The sanitizer's clone
// interceptor runs its after-fork bookkeeping inside that child, which shares the parent's
// memory, so the parent's own sanitizer state ends up as that of a forked child: its later locks
// go unseen (every hand-over through a mutex is then reported as a race) and, with other threads
// running, its next thread start is refused. Turning such a clone into a plain fork (its own copy
// of memory, on a stack of its own) keeps the bookkeeping in the child where it belongs; the child
// only sets up its descriptors and calls exec, which works the same after a fork.
#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstddef>

namespace {

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

} // namespace

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    void* parentTid = va_arg(ap, void*);
    void* tls = va_arg(ap, void*);
    void* childTid = va_arg(ap, void*);
    va_end(ap);
    // The sanitizer's interceptor, which brackets the clone with its fork handling.
    static const auto next = reinterpret_cast<CloneFn>(::dlsym(RTLD_NEXT, "clone"));
    constexpr int kVfork = CLONE_VM | CLONE_VFORK;
    if ((flags & kVfork) != kVfork)
        return next(fn, stack, flags, arg, parentTid, tls, childTid);
    // The caller's stack is sized for a child that only calls exec; the interceptor's own work in
    // the child needs more. The child gets its own copy of this mapping, so the parent drops it.
    constexpr std::size_t kStackBytes = std::size_t(1) << 20;
    void* mem = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return next(fn, stack, flags, arg, parentTid, tls, childTid);
    const int pid = next(fn, static_cast<char*>(mem) + kStackBytes, flags & ~kVfork, arg, parentTid, tls, childTid);
    ::munmap(mem, kStackBytes);
    return pid;
}
