#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pillar/errortracking/errortracking.h"

namespace testsupport {

// An error tracker that keeps what it was asked to report, with the capture options applied. Thread-safe.
class RecordingTracker : public pillar::errortracking::Tracker {
 public:
  struct Captured {
    std::string text;
    std::map<std::string, std::string> tags;
  };

  void Capture(const base::Error& err, std::vector<pillar::errortracking::CaptureOption> options) override {
    pillar::errortracking::Event e;
    for (auto& o : options) o(e);
    base::MutexLock lock(&mu_);
    captured_.push_back({err.Text(), e.tags});
  }

  std::vector<Captured> captured() const {
    base::MutexLock lock(&mu_);
    return captured_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<Captured> captured_ ABSL_GUARDED_BY(mu_);
};

}  // namespace testsupport
