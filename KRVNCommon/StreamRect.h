#pragma once

// A rectangle of the stream pipeline and the fitting that places a picture inside a frame.
// It sits below the engine so that the application's tools (KRVNObjCTools::fitAndCenter)
// fit rectangles with the same rule.

// A rectangle: origin and size.
struct StreamRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const StreamRect&) const = default;
};

// Places a picture inside a box keeping its aspect ratio: scaled to the box's width (and
// centred vertically) when it is at least as wide as the box, else scaled to the box's height
// (and centred horizontally). Without allowUpscale a picture that already fits keeps its size.
StreamRect fitAndCenterRect(bool allowUpscale, const StreamRect& picture, const StreamRect& box);
