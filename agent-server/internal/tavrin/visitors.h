#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "agent-server/internal/tavrin/pool_interface.h"

// The links of a fetch-visitor chain: each wraps the next one and changes only what its name says. One
// chain serves every walk of one request, so counts, budget and visited paths span all of them.
namespace agent_server::tavrin {

// "maximum number of files limit reached: <n>".
struct MaxNumberOfFilesError : base::ErrorPayload {
  uint32_t MaxNumberOfFiles = 0;
};
// "glob <glob> match failed: <cause>"; wraps the matcher's error.
struct GlobMatchFailedError : base::ErrorPayload {
  std::string Glob;
};
// "path visited more than once: <path>".
struct DuplicatePathFoundError : base::ErrorPayload {
  std::string Path;
};
// "maximum total size of files limit reached: <n>": the files of one request hold more than the budget.
struct MaxTotalFileSizeError : base::ErrorPayload {
  int64_t MaxTotalFileSize = 0;
};

// Forwards everything to the next visitor.
class DelegatingFetchVisitor : public FetchVisitor {
 public:
  explicit DelegatingFetchVisitor(FetchVisitor& delegate) : delegate_(delegate) {}
  base::Result<FetchDecision> Entry(const ::tavrin::TreeEntry& entry) override { return delegate_.Entry(entry); }
  void EntryDone(const ::tavrin::TreeEntry& entry, const std::optional<base::Error>& err) override {
    delegate_.EntryDone(entry, err);
  }
  base::Result<bool> StreamChunk(std::string_view path, std::string_view data) override {
    return delegate_.StreamChunk(path, data);
  }

 protected:
  FetchVisitor& delegate_;
};

// Counts every listed file, matched or not, and refuses the one past the maximum.
class EntryCountLimitingFetchVisitor final : public DelegatingFetchVisitor {
 public:
  EntryCountLimitingFetchVisitor(FetchVisitor& delegate, uint32_t max_number_of_files)
      : DelegatingFetchVisitor(delegate), max_number_of_files_(max_number_of_files) {}
  base::Result<FetchDecision> Entry(const ::tavrin::TreeEntry& entry) override;
  void EntryDone(const ::tavrin::TreeEntry& entry, const std::optional<base::Error>& err) override;

  uint32_t FilesVisited = 0;
  // Files read without error.
  uint32_t FilesSent = 0;

 private:
  const uint32_t max_number_of_files_;
};

// Skips files whose whole path does not match `Glob` (see `GlobMatch`).
class GlobFilteringFetchVisitor final : public DelegatingFetchVisitor {
 public:
  GlobFilteringFetchVisitor(FetchVisitor& delegate, std::string glob)
      : DelegatingFetchVisitor(delegate), Glob(std::move(glob)) {}
  base::Result<FetchDecision> Entry(const ::tavrin::TreeEntry& entry) override;

  std::string Glob;
};

// Skips files below a directory whose name begins with "."; the file's own name does not count.
class HiddenDirFilteringFetchVisitor final : public DelegatingFetchVisitor {
 public:
  explicit HiddenDirFilteringFetchVisitor(FetchVisitor& delegate) : DelegatingFetchVisitor(delegate) {}
  base::Result<FetchDecision> Entry(const ::tavrin::TreeEntry& entry) override;
};

// Refuses a path offered a second time.
class DuplicatePathDetectingVisitor final : public DelegatingFetchVisitor {
 public:
  explicit DuplicatePathDetectingVisitor(FetchVisitor& delegate) : DelegatingFetchVisitor(delegate) {}
  base::Result<FetchDecision> Entry(const ::tavrin::TreeEntry& entry) override;

 private:
  std::set<std::string, std::less<>> visited_;
};

// Caps each file's limit at what remains of a total budget, and takes every piece read off that budget.
// Once the budget is spent a file is asked for with the limit 0, which the storage service reads as no
// limit: its first byte then fails the walk with `MaxTotalFileSizeError`, an error the user can fix.
class TotalSizeLimitingFetchVisitor final : public DelegatingFetchVisitor {
 public:
  TotalSizeLimitingFetchVisitor(FetchVisitor& delegate, int64_t max_total_file_size)
      : DelegatingFetchVisitor(delegate),
        RemainingTotalFileSize(max_total_file_size),
        max_total_file_size_(max_total_file_size) {}
  base::Result<FetchDecision> Entry(const ::tavrin::TreeEntry& entry) override;
  base::Result<bool> StreamChunk(std::string_view path, std::string_view data) override;

  int64_t RemainingTotalFileSize;

 private:
  const int64_t max_total_file_size_;
};

// Passes content on in pieces of at most `max_chunk_size` bytes (an empty piece once, empty).
class ChunkingFetchVisitor final : public DelegatingFetchVisitor {
 public:
  ChunkingFetchVisitor(FetchVisitor& delegate, size_t max_chunk_size)
      : DelegatingFetchVisitor(delegate), max_chunk_size_(max_chunk_size) {}
  base::Result<bool> StreamChunk(std::string_view path, std::string_view data) override;

 private:
  const size_t max_chunk_size_;
};

// Whether `path` lies below a directory whose name begins with ".".
bool IsHiddenDir(std::string_view path);

}  // namespace agent_server::tavrin
