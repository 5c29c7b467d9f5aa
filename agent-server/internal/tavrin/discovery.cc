/*
 * Turns a stream of pkt-lines into references and capabilities by walking a fixed sequence of
 * states: service line, flush, first reference with capabilities, further references, final flush.
 * Each packet is measured first and then judged by the current state, which accepts it or ends the
 * parse with an error. Results go straight into the record, so what was accepted before a failure
 * stays visible to the caller.
 */
#include "agent-server/internal/tavrin/discovery.h"

#include <string>
#include <string_view>

#include "base/strings.h"
#include "repository-tools/internal/git/pktline/pktline.h"

namespace agent_server::tavrin {
namespace {

namespace pktline = repository_tools::git::pktline;

enum class State {
  kReferenceDiscoveryExpectService,
  kReferenceDiscoveryExpectFlush,
  kReferenceDiscoveryExpectRefWithCaps,
  kReferenceDiscoveryExpectRef,
  kReferenceDiscoveryExpectEnd,
};

// Splits at the first space, so a name may hold spaces itself: "<oid> refs/heads/a b" gives the
// name "refs/heads/a b". The object id's length and digits are not checked.
base::Result<Reference> SplitReference(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return base::Fail("invalid reference line");
  return Reference{.Oid = std::string(line.substr(0, space)), .Name = std::string(line.substr(space + 1))};
}

}  // namespace

base::Result<void> ReferenceDiscovery::Parse(base::Reader& r, size_t max_refs) {
  pktline::Scanner scanner(r, pktline::kMaxPktSize);
  State state = State::kReferenceDiscoveryExpectService;
  while (scanner.Scan()) {
    const std::string_view pkt = scanner.Packet();
    std::string_view data = pktline::Data(pkt);
    // Otherwise the header comparison would fail and the last name or capability would end in a
    // line feed.
    if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
    PayloadSize += static_cast<int64_t>(data.size());

    switch (state) {
      case State::kReferenceDiscoveryExpectService:
        // Taken before the header is compared, so that a refused first packet leaves its time too.
        FirstPacket = std::chrono::steady_clock::now();
        if (data != "# service=git-upload-pack") return base::Fail("unexpected header " + base::Quote(data));
        state = State::kReferenceDiscoveryExpectFlush;
        break;
      case State::kReferenceDiscoveryExpectFlush:
        if (!pktline::IsFlush(pkt)) return base::Fail("missing flush after service announcement");
        state = State::kReferenceDiscoveryExpectRefWithCaps;
        break;
      case State::kReferenceDiscoveryExpectRefWithCaps: {
        const size_t nul = data.find('\0');
        if (nul == std::string_view::npos) return base::Fail("invalid first reference line");
        base::Result<Reference> ref = SplitReference(data.substr(0, nul));
        if (!ref) return base::Fail(ref.error());
        Refs.push_back(std::move(*ref));
        Caps.clear();
        std::string_view caps = data.substr(nul + 1);
        // "a b" gives "a" and "b"; nothing after the NUL gives one empty capability, not an empty
        // list.
        for (;;) {
          const size_t space = caps.find(' ');
          Caps.emplace_back(caps.substr(0, space));
          if (space == std::string_view::npos) break;
          caps.remove_prefix(space + 1);
        }
        state = State::kReferenceDiscoveryExpectRef;
        break;
      }
      case State::kReferenceDiscoveryExpectRef: {
        if (pktline::IsFlush(pkt)) {
          state = State::kReferenceDiscoveryExpectEnd;
          break;
        }
        // The flush is handled above, so exactly `max_refs` references pass: with a limit of 2,
        // the third line finds two stored and fails.
        if (Refs.size() >= max_refs) {
          return base::Fail("reference advertisement has more than " + std::to_string(max_refs) + " references");
        }
        base::Result<Reference> ref = SplitReference(data);
        if (!ref) return base::Fail(ref.error());
        Refs.push_back(std::move(*ref));
        break;
      }
      case State::kReferenceDiscoveryExpectEnd:
        return base::Fail("received packet after flush");
    }
    // The error returns skip this, so a refused packet counts in PayloadSize but not in Packets.
    ++Packets;
  }
  // A scanner error also ends the loop. It is reported first, or a broken stream would look like
  // missing references or an early end.
  if (scanner.Err()) return base::Fail(*scanner.Err());
  if (Refs.empty()) return base::Fail("received no references");
  if (Caps.empty()) return base::Fail("received no capabilities");
  if (state != State::kReferenceDiscoveryExpectEnd) return base::Fail("discovery ended prematurely");
  LastPacket = std::chrono::steady_clock::now();
  return base::Ok();
}

}  // namespace agent_server::tavrin
