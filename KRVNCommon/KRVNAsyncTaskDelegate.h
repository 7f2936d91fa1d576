#pragma once

#include <any>

class KRVNAsyncTask;

// Receives the result of a task when it has finished.
class KRVNAsyncTaskDelegate {
public:
    virtual ~KRVNAsyncTaskDelegate() = default;
    virtual void asyncTask(KRVNAsyncTask& task, const std::any& didReceiveResponse) = 0;
};
