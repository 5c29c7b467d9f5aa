#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace testsupport {

// Decodes `data` with the Thrift library of Debian's python3-thrift, independent of our own codec, and
// returns it as JSON text: a struct in the binary protocol, or with `compact_message` a message in the
// compact protocol ({"name", "type", "seqid", "args"}). Structs are objects keyed by field ID ("1", "2").
base::Result<std::string> DecodeThriftWithPython(std::string_view data, bool compact_message);

}  // namespace testsupport
