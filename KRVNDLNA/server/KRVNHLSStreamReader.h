#pragma once

#include <memory>

class KRVNHLSClientContext;

// Reads the segments of a context's playlist into its byte store.
class KRVNHLSStreamReader {
public:
    static std::shared_ptr<KRVNHLSStreamReader> initWithContext(std::weak_ptr<KRVNHLSClientContext> context);
    explicit KRVNHLSStreamReader(std::weak_ptr<KRVNHLSClientContext> context) : context_(std::move(context)) {}

    // Starts fetching the first segments before the television asks for them.
    void prebuffer();

private:
    std::weak_ptr<KRVNHLSClientContext> context_;
};
