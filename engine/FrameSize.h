#pragma once

// A picture size in pixels; fractional while a size is being derived.
struct FrameSize {
    double width = 0;
    double height = 0;

    bool operator==(const FrameSize&) const = default;
};
