#pragma once

#include "base/error.h"

namespace testsupport {

// A loopback TCP port nothing listens on right now, for a program that must be told its address before
// it starts. Another process may take it before the program binds it, so a caller that can retry does.
base::Result<int> FreeLoopbackPort();

}  // namespace testsupport
