#pragma once

#include "pillar/httpclient/header.h"

namespace agent_server::tool::httpz {

// The server and the client share one header type.
using Header = pillar::httpclient::Header;
using pillar::httpclient::CanonicalHeaderKey;

// Removes every header that the values of the "Connection" header name: each value is split at commas,
// the pieces are trimmed of blanks, empty pieces are skipped, and names are compared in canonical form.
// "Connection" itself stays; callers drop the hop-by-hop headers they know separately.
void RemoveConnectionHeaders(Header& header);

}  // namespace agent_server::tool::httpz
