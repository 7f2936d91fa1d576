#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The accepting side of a TCP server: accepts one connection after another and hands each
// socket on. A failed accept never ends it: when the system has no descriptor (or memory)
// left for the next connection, accepting again at once would fail again at once, so the
// loop waits a moment before each next attempt and the pending connections stay queued
// in the kernel meanwhile. Such a run of failures is logged twice: at its first failure,
// and with its count when an accept succeeds again.
//
// The loop owns the listening acceptor; its pending operations keep it alive. Threads:
// everything runs on the acceptor's executor; close() may be called from any thread.
class KRVNAcceptLoop : public std::enable_shared_from_this<KRVNAcceptLoop> {
public:
    using tcp = boost::asio::ip::tcp;
    // The executor each accepted socket is given (a strand of its own, say).
    using SocketExecutor = std::function<boost::asio::any_io_executor()>;
    using Accepted = std::function<void(tcp::socket socket)>;

    static constexpr std::chrono::milliseconds kBackOff{100};

    // `connections` names what is accepted in the log ("connections", "websocket connections").
    static std::shared_ptr<KRVNAcceptLoop> make(tcp::acceptor acceptor, SocketExecutor socketExecutor,
                                                Accepted accepted, std::string connections,
                                                std::chrono::milliseconds backOff = kBackOff);
    KRVNAcceptLoop(const KRVNAcceptLoop&) = delete;
    KRVNAcceptLoop& operator=(const KRVNAcceptLoop&) = delete;

    // Starts accepting, on the acceptor's executor. Any thread.
    void start();
    // Closes the acceptor and ends the loop: closeNow on the acceptor's executor, close
    // from any thread (it is done there soon after).
    void closeNow();
    void close();

    // The acceptor's executor, on which closeNow runs.
    boost::asio::any_io_executor executor() { return acceptor_.get_executor(); }

    // Accepts that failed since the start, and those of the current run of failures.
    uint64_t failedAccepts() const { return failedAccepts_.load(); }

private:
    KRVNAcceptLoop(tcp::acceptor acceptor, SocketExecutor socketExecutor, Accepted accepted, std::string connections,
                   std::chrono::milliseconds backOff);
    void accept();
    void failed(const boost::system::error_code& error);

    tcp::acceptor acceptor_;
    SocketExecutor socketExecutor_;
    Accepted accepted_;
    const std::string connections_;
    const std::chrono::milliseconds backOff_;
    boost::asio::steady_timer pause_;
    bool closed_ = false;
    std::atomic<uint64_t> failedAccepts_{0};
    uint64_t runOfFailures_ = 0;
    std::chrono::steady_clock::time_point runStart_;
};
