/*
 * Starts the threads on one shared context, which a work guard keeps running while it is idle.
 */
#include "KRVNCommon/KRVNIOThreadPool.h"

#include "KRVNCommon/KRVNIOLoop.h"

#include <pthread.h>

KRVNIOThreadPool::KRVNIOThreadPool(size_t threads, std::string name) : work_(context_->get_executor())
{
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([context = context_, name] {
            // Linux refuses thread names longer than 15 characters, so the name is cut.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            KRVNIOLoop::run(*context, name);
        });
    }
}

KRVNIOThreadPool::~KRVNIOThreadPool()
{
    // What is still queued is dropped: a pool that goes waits for no work.
    context_->stop();
    join();
}

void KRVNIOThreadPool::join()
{
    // While the guard stands, run() does not return and the joins below would wait forever.
    work_.reset();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
}
