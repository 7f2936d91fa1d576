#include "platform/FreedMemory.h"

#include <malloc.h>

namespace platform {

bool FreedMemory::giveBack()
{
    return ::malloc_trim(0) == 1;
}

} // namespace platform
