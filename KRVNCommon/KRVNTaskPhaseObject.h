#pragma once

// A task phase on its way to another thread.
class KRVNTaskPhaseObject {
public:
    explicit KRVNTaskPhaseObject(int taskPhase) : phase_(taskPhase) {}
    int getTaskPhase() const { return phase_; }

private:
    int phase_;
};
