/*
 * Builds a network namespace with a veth pair and numbered addresses, then moves the calling
 * thread into it until the object goes. Setup stops at the first failure and records it in error_;
 * the destructor undoes only the steps that were reached. Since setns acts on one thread, the
 * object must be destroyed on the thread that made it, and threads started in between inherit the
 * namespace.
 */
#include "tests/support/PrivateNetwork.h"

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace tavtest {

namespace {

const std::string ipTool = "/usr/sbin/ip";

bool ip(const std::string& name, const std::string& command)
{
    std::vector<std::string> args = {ipTool, "-n", name};
    // Splits at single spaces, so "link set lo up" becomes four arguments; no shell or quoting is
    // involved.
    size_t start = 0;
    while (start < command.size()) {
        const size_t end = command.find(' ', start);
        args.push_back(command.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? command.size() : end + 1;
    }
    return runChild(args).status == 0;
}

} // namespace

std::string PrivateNetwork::unavailableReason()
{
    if (::geteuid() != 0) {
        return "needs root for network namespaces";
    }
    if (::access(ipTool.c_str(), X_OK) != 0) {
        return "needs " + ipTool;
    }
    return {};
}

bool PrivateNetwork::removeAddress(int n)
{
    return ip(name_, "addr del " + address(n) + "/24 dev tav0");
}

std::string PrivateNetwork::address(int n)
{
    return "10.77.0." + std::to_string(n);
}

PrivateNetwork::PrivateNetwork(const std::string& name, int count) : name_(name + std::to_string(::getpid()))
{
    if (runChild({ipTool, "netns", "add", name_}).status != 0) {
        error_ = "cannot add the namespace " + name_;
        return;
    }
    // Set before the remaining steps so that a failure in them still gets the namespace deleted.
    created_ = true;
    std::vector<std::string> commands = {"link set lo up", "link add tav0 type veth peer name tav1"};
    for (int n = 1; n <= count; ++n) {
        commands.push_back("addr add " + address(n) + "/24 dev tav0");
    }
    commands.push_back("link set tav0 up");
    commands.push_back("link set tav1 up");
    for (const auto& command : commands) {
        if (!ip(name_, command)) {
            error_ = "ip " + command + " failed";
            return;
        }
    }
    // Opened before setns, since afterwards this path would name the new namespace and the way
    // back would be lost.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (previous_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        error_ = "cannot enter the namespace " + name_;
        if (target >= 0) {
            ::close(target);
        }
        return;
    }
    ::close(target);
    // The addresses leave their tentative state.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

PrivateNetwork::~PrivateNetwork()
{
    // The thread returns to its old namespace first, so the ip command below runs from there.
    if (previous_ >= 0) {
        ::setns(previous_, CLONE_NEWNET);
        ::close(previous_);
    }
    if (created_) {
        runChild({ipTool, "netns", "del", name_});
    }
}

} // namespace tavtest
