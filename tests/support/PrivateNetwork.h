#pragma once

#include <string>

namespace tavtest {

// A network namespace of one test's own (root only) in which its peers can have addresses
// that are not loopback: a veth pair whose one end holds 10.77.0.1 .. 10.77.0.<count>/24,
// loopback up. The constructing thread moves into it, and the threads it starts afterwards
// live there too; the destructor moves the thread back and removes the namespace.
class PrivateNetwork {
public:
    // Empty when the namespace can be made here, else the reason it cannot.
    static std::string unavailableReason();
    // "10.77.0.<n>".
    static std::string address(int n);

    // `name` names the namespace (the process id is added).
    PrivateNetwork(const std::string& name, int count);
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool ok() const { return error_.empty(); }
    // The n-th address leaves the namespace (a peer that lost its power): nothing sent from it
    // goes out any more, and nothing sent to it is answered.
    bool removeAddress(int n);
    const std::string& error() const { return error_; }

private:
    std::string name_;
    bool created_ = false;
    int previous_ = -1;
    std::string error_;
};

} // namespace tavtest
