// What a run of the host reads or needs, checked before the module starts and
// before anything is written: the policy document, the capture and the
// request file (read as the simulated driver reads them, so that a file it
// would refuse is refused here, with its words), the patch to deliver, and in
// proxy runs the port to listen on and the patch inbox.
//
//   const std::wstring problem = FirstUnusableInput(settings);
//   if (!problem.empty()) { print it; exit 1 }
#pragma once

#include <string>

#include "hostsettings.h"

// Empty when every input can be used, else what is wrong with the first that
// cannot. The port is tried by binding it and letting it go at once: another
// program may still take it before the proxy does, which the proxy then says.
std::wstring FirstUnusableInput(const HostSettings& settings);
