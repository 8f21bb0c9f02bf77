// Where the web view may go.
//
// Navigation stays on the page's origin (isPageAddress): any other address
// is refused, and an https link the user follows opens in the default
// browser instead. A response the view cannot show is not loaded, and the
// page opens no windows of its own. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace tovrix {

// Holds `view` to that policy for its lifetime.
void keepOnPageOrigin(WebKitWebView* view);

}  // namespace tovrix
