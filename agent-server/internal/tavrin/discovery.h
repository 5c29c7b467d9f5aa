#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace agent_server::tavrin {

// One advertised reference.
struct Reference {
  std::string Oid;
  std::string Name;
};

// The smart-HTTP reference advertisement of the upload-pack service, parsed and measured: the clone prober
// exports the counts and times, the repository poller looks up branch heads. Start from a default record.
struct ReferenceDiscovery {
  // When the first packet was taken up.
  std::chrono::steady_clock::time_point FirstPacket;
  // When the advertisement was found complete; set only on success.
  std::chrono::steady_clock::time_point LastPacket;
  // Payload bytes of all packets taken up, each without its length digits and one trailing line feed.
  int64_t PayloadSize = 0;
  // Packets taken up without error.
  int Packets = 0;
  // In advertised order; peeled tag entries keep their "^{}" names.
  std::vector<Reference> Refs;
  // The capabilities announced on the first reference line.
  std::vector<std::string> Caps;

  // Reads `r` to its end or the first departure from the expected packet sequence. More than `max_refs`
  // references fail the parse. On failure the record keeps what was filled before it.
  base::Result<void> Parse(base::Reader& r, size_t max_refs = SIZE_MAX);
};

}  // namespace agent_server::tavrin
