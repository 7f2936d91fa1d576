#pragma once

#include <string>
#include <sys/types.h>

namespace tavtest {

class NetnsRig;

// An avahi-daemon on one side of a NetnsRig, with a private D-Bus system bus of its own:
// the daemon serves only the rig's interface on that side, IPv4 only, and keeps its pid
// file on a private tmpfs (a mount namespace of its own), so that any number of daemons
// run at once. Clients reach it by setting DBUS_SYSTEM_BUS_ADDRESS to busAddress(); the
// avahi tools started in the television's namespace get it through their environment.
// Root only (as the rig). The bus outlives stopDaemon(), so that a daemon can come and go
// under running clients; the destructor stops both. One daemon per side at a time: the
// bus of a side keeps its path for the whole test process, as libdbus reads it only once.
class AvahiDaemon {
public:
    enum class Side { App, Tv };

    // Starts the bus; the daemon too unless `startDaemon` is false.
    AvahiDaemon(NetnsRig& rig, Side side, bool startDaemon = true);
    ~AvahiDaemon();
    AvahiDaemon(const AvahiDaemon&) = delete;
    AvahiDaemon& operator=(const AvahiDaemon&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& busAddress() const { return busAddress_; }
    // "DBUS_SYSTEM_BUS_ADDRESS=<bus>", for NetnsRig::startInTv's environment.
    std::string busVariable() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_; }

    // Starts the daemon and waits until it has started up (false on failure or time-out).
    bool startDaemon();
    void stopDaemon();

private:
    NetnsRig& rig_;
    Side side_;
    std::string folder_;
    std::string busAddress_;
    std::string error_;
    pid_t bus_ = -1;
    pid_t daemon_ = -1;
};

} // namespace tavtest
