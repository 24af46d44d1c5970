// Preloaded into symdef by a test (LD_PRELOAD): a request for 64 KiB or more
// fails, as where memory runs short; a smaller one goes to the malloc that
// would have served it (the C library's, or the sanitizer's).
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>

extern "C" void* malloc(std::size_t size) noexcept
{
    if (size >= 64 * 1024) {
        errno = ENOMEM;
        return nullptr;
    }
    using Malloc = void* (*)(std::size_t);
    static Malloc next_malloc = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
    return next_malloc(size);
}
