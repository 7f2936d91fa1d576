/*
 * Scales a picture by the side that limits it and centres it along the other.
 */
#include "KRVNCommon/StreamRect.h"

StreamRect fitAndCenterRect(bool allowUpscale, const StreamRect& picture, const StreamRect& box)
{
    StreamRect result = picture;
    const double aspect = picture.width / picture.height;
    // A 1920x1080 picture in a 1280x1024 box has the larger ratio (1.78 against 1.25), so the
    // width decides: it becomes 1280x720, placed (1024 - 720) / 2 = 152 below the box's top.
    if (aspect >= box.width / box.height) {
        if (allowUpscale || picture.width > box.width) {
            result.width = box.width;
            result.height = box.width / aspect;
        }
        result.x = box.x;
        result.y = box.y + (box.height - result.height) / 2;
    } else {
        if (allowUpscale || picture.height > box.height) {
            result.height = box.height;
            result.width = aspect * box.height;
        }
        result.x = box.x + (box.width - result.width) / 2;
        result.y = box.y;
    }
    return result;
}
