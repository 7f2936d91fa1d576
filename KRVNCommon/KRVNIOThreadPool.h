#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A fixed number of named threads running one io_context, as KRVNIOLoop runs it: a task
// that throws is logged and the threads run on. Work is handed to it through its executor
// (strands of it serialise a part of the work).
class KRVNIOThreadPool {
public:
    using executor_type = boost::asio::io_context::executor_type;

    KRVNIOThreadPool(size_t threads, std::string name);
    // Drops the work still queued and joins the threads.
    ~KRVNIOThreadPool();
    KRVNIOThreadPool(const KRVNIOThreadPool&) = delete;
    KRVNIOThreadPool& operator=(const KRVNIOThreadPool&) = delete;

    executor_type get_executor() noexcept { return context_->get_executor(); }
    // Lets the threads end when no work is left, and waits for them. Not on one of them.
    void join();

private:
    // Shared with the threads: one that is left running (the pool went on one of its own
    // threads) still has its context when its task returns.
    std::shared_ptr<boost::asio::io_context> context_ = std::make_shared<boost::asio::io_context>();
    std::optional<boost::asio::executor_work_guard<executor_type>> work_;
    std::vector<std::thread> threads_;
};
