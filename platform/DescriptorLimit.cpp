#include "platform/DescriptorLimit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

namespace platform {

namespace {

// The kernel's bound on any process's descriptors: an unlimited hard limit cannot be
// given as soft limit, this can.
uint64_t kernelDescriptorBound()
{
    uint64_t bound = 1024 * 1024;
    if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "re")) {
        unsigned long long value = 0;
        if (std::fscanf(file, "%llu", &value) == 1 && value > 0) {
            bound = value;
        }
        std::fclose(file);
    }
    return bound;
}

} // namespace

DescriptorLimit::Raise DescriptorLimit::raiseToHardLimit()
{
    Raise raise;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        raise.error = std::strerror(errno);
        return raise;
    }
    raise.hard = limit.rlim_max == RLIM_INFINITY ? kernelDescriptorBound() : limit.rlim_max;
    raise.before = limit.rlim_cur == RLIM_INFINITY ? raise.hard : limit.rlim_cur;
    raise.after = raise.before;
    if (raise.before >= raise.hard) {
        return raise;
    }
    limit.rlim_cur = raise.hard;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        raise.error = std::strerror(errno);
        return raise;
    }
    raise.after = raise.hard;
    return raise;
}

uint64_t DescriptorLimit::softLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    return limit.rlim_cur == RLIM_INFINITY ? kernelDescriptorBound() : limit.rlim_cur;
}

} // namespace platform
