// The start banner on stderr: what is running, where its files are, how the
// device is reached and how the run ends.
#ifndef FRONTEND_BANNER_H
#define FRONTEND_BANNER_H

#include <string>

#include "frontend/options.h"

// Why a window cannot be shown here, as the banner says it; read before the
// window toolkit is tried, so it names what is missing.
std::string banner_headless_reason();

// Prints the banner; the device has been started, so its flash image is
// loaded and the network forwards are open.
void banner_print(const HostOptions &options, bool windowed);

#endif
