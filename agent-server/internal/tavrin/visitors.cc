/*
 * Decides which listed files are fetched and hands their content down a chain of visitors. The
 * total-size link asks the next link first and narrows its answer; the other Entry methods here
 * test first, then fail, skip with an empty FetchDecision or ask the next link. Counters, budget
 * and visited paths change without a lock, so calls on one chain must not overlap.
 */
#include "agent-server/internal/tavrin/visitors.h"

#include <algorithm>

#include "agent-server/internal/tavrin/glob.h"

namespace agent_server::tavrin {

base::Result<FetchDecision> EntryCountLimitingFetchVisitor::Entry(const ::tavrin::TreeEntry& entry) {
  // With a maximum of 2 the third entry fails before the increment, so the count stays at 2; with
  // 0 the first entry fails.
  if (FilesVisited == max_number_of_files_) {
    auto payload = std::make_shared<MaxNumberOfFilesError>();
    payload->MaxNumberOfFiles = max_number_of_files_;
    return base::Fail(base::Error("maximum number of files limit reached: " + std::to_string(max_number_of_files_))
                          .WithPayload(std::move(payload)));
  }
  ++FilesVisited;
  return delegate_.Entry(entry);
}

void EntryCountLimitingFetchVisitor::EntryDone(const ::tavrin::TreeEntry& entry,
                                               const std::optional<base::Error>& err) {
  delegate_.EntryDone(entry, err);
  if (!err) ++FilesSent;
}

base::Result<FetchDecision> GlobFilteringFetchVisitor::Entry(const ::tavrin::TreeEntry& entry) {
  auto matched = GlobMatch(Glob, entry.path());
  if (!matched) {
    auto payload = std::make_shared<GlobMatchFailedError>();
    payload->Glob = Glob;
    const base::Error& cause = matched.error();
    return base::Fail(
        base::WrapText(cause, "glob " + Glob + " match failed: " + cause.Text()).WithPayload(std::move(payload)));
  }
  if (!*matched) return FetchDecision{};
  return delegate_.Entry(entry);
}

bool IsHiddenDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view dir = path.substr(0, slash);
  size_t start = 0;
  for (;;) {
    // For "a/.git/config" dir is "a/.git", whose second component starts at index 2 with a dot.
    // The bound check covers an empty last component, as in "a//b".
    if (start < dir.size() && dir[start] == '.') return true;
    size_t next = dir.find('/', start);
    if (next == std::string_view::npos) return false;
    start = next + 1;
  }
}

base::Result<FetchDecision> HiddenDirFilteringFetchVisitor::Entry(const ::tavrin::TreeEntry& entry) {
  if (IsHiddenDir(entry.path())) return FetchDecision{};
  return delegate_.Entry(entry);
}

base::Result<FetchDecision> DuplicatePathDetectingVisitor::Entry(const ::tavrin::TreeEntry& entry) {
  // One insert both tests and records the path before the next link decides, so a file skipped
  // further down still counts as visited.
  if (!visited_.insert(entry.path()).second) {
    auto payload = std::make_shared<DuplicatePathFoundError>();
    payload->Path = entry.path();
    return base::Fail(base::Error("path visited more than once: " + entry.path()).WithPayload(std::move(payload)));
  }
  return delegate_.Entry(entry);
}

base::Result<FetchDecision> TotalSizeLimitingFetchVisitor::Entry(const ::tavrin::TreeEntry& entry) {
  auto decision = delegate_.Entry(entry);
  if (!decision) return decision;
  if (!decision->Fetch) return FetchDecision{};
  return FetchDecision{.Fetch = true, .MaxSize = std::min(decision->MaxSize, RemainingTotalFileSize)};
}

base::Result<bool> TotalSizeLimitingFetchVisitor::StreamChunk(std::string_view path, std::string_view data) {
  // A budget of 10 lets pieces of 6 and 4 through; one more byte makes it -1, and that piece is
  // not forwarded.
  RemainingTotalFileSize -= static_cast<int64_t>(data.size());
  if (RemainingTotalFileSize < 0) {
    auto payload = std::make_shared<MaxTotalFileSizeError>();
    payload->MaxTotalFileSize = max_total_file_size_;
    return base::Fail(
        base::Error("maximum total size of files limit reached: " + std::to_string(max_total_file_size_))
            .WithPayload(std::move(payload)));
  }
  return delegate_.StreamChunk(path, data);
}

base::Result<bool> ChunkingFetchVisitor::StreamChunk(std::string_view path, std::string_view data) {
  if (data.empty()) return delegate_.StreamChunk(path, data);
  // Ten bytes with a maximum of 4 go on as 4, 4 and 2; an error or a true result drops the rest.
  // The maximum must be above zero for the loop to advance.
  while (!data.empty()) {
    size_t n = std::min(data.size(), max_chunk_size_);
    auto done = delegate_.StreamChunk(path, data.substr(0, n));
    if (!done || *done) return done;
    data.remove_prefix(n);
  }
  return false;
}

}  // namespace agent_server::tavrin
