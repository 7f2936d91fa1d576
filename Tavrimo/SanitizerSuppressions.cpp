#include <climits>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

// Built into the program and its Qt tests under the sanitizers only. System libraries that
// Qt loads keep data for the life of the process and never free it: fontconfig's caches,
// D-Bus's connection data and the web engine's (Chromium's) process-wide objects. They are
// no leaks of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libQt6WebEngineCore.so\n"
           "leak:swrast_dri.so\n";
}

// Mesa's software renderer (the GL driver of a display without a GPU, such as the tests'
// X server) keeps blocks for the life of the process, and is unloaded when the program's
// last connection to the display closes, before the leak check runs: those blocks would
// then be reported as leaks from an unknown place, which no suppression can name. Held
// loaded from the start, its data stays where it is, and is named as its own.
__attribute__((constructor)) static void holdTheSoftwareRenderer()
{
#ifdef __x86_64__
    (void)::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
#endif
}

// The web engine (Debian's build of Chromium, which the bulletin screen shows its page in)
// frees some of its objects through a base class with a smaller size than the one made,
// inside the engine's own library; the sanitizer would end every program that shows a web
// page. That one check is off in the Qt programs; every other check stays on.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

// The undefined behaviour sanitizer's suppressions (ubsan-suppressions.txt, which says why)
// lie at the root of the build tree, above every program of it: the first folder above the
// program that holds them. The sanitizers call this while they start, before the C library's
// functions they watch can be called: it is not instrumented and makes system calls only.
__attribute__((no_sanitize("address", "undefined"))) extern "C" const char* __ubsan_default_options()
{
    static const char prefix[] = "suppressions=";
    static const char name[] = "/ubsan-suppressions.txt";
    static char options[PATH_MAX + sizeof prefix + sizeof name];
    if (options[0] != 0) {
        return options;
    }
    const long prefixLength = static_cast<long>(sizeof prefix) - 1;
    char* const path = options + prefixLength;
    const long room = static_cast<long>(sizeof options) - prefixLength - static_cast<long>(sizeof name);
    const long length = ::syscall(SYS_readlink, "/proc/self/exe", path, room);
    if (length <= 0 || length >= room) {
        return "";
    }
    for (long end = length; end > 0;) {
        // The folder that holds path[0, end): cut at its last slash.
        while (end > 0 && path[end] != '/') {
            --end;
        }
        if (end <= 0) {
            break;
        }
        for (long i = 0; i < static_cast<long>(sizeof name); ++i) {
            path[end + i] = name[i];
        }
        if (::syscall(SYS_access, path, R_OK) == 0) {
            for (long i = 0; i < prefixLength; ++i) {
                options[i] = prefix[i];
            }
            return options;
        }
        path[end] = 0;
        --end;
    }
    return "";
}
