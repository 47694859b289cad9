#pragma once

#include <windows.h>
#include <shellscalingapi.h>

namespace halvern {

// The effective DPI of `monitor`; 96 (100 %) when the system cannot tell.
inline UINT monitorDpi(HMONITOR monitor)
{
    UINT x = 96;
    UINT y = 96;
    if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)))
        return 96;
    return x;
}

} // namespace halvern
