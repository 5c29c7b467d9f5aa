#pragma once

// Splits the time of requests made one after another into the segments between the probe points they passed
// (base/probe.h). The bench marks "bench.request" before each request and "bench.answered" once its answer
// is in; every mark between the two belongs to that request. A point passed more than once in one request is
// told apart by its turn ("httpclient.request#2").

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/probe.h"

namespace benchsupport {

inline constexpr char kRequestPoint[] = "bench.request";
inline constexpr char kAnsweredPoint[] = "bench.answered";

struct TracePoint {
  std::string label;
  // Microseconds from the request's start, p50.
  double at_us = 0;
  // Microseconds from the point before it in this order, p50 over the requests that passed both.
  double since_previous_us = 0;
  // The thread that passed it most often, numbered per request in the order threads appear (0: the bench's).
  int thread = 0;
  // Whether that thread differs from the previous point's: a hand-off.
  bool hop = false;
  // That thread's name, when it belongs to this process and still runs at the end of the recording.
  std::string thread_name;
};

struct TraceBreakdown {
  size_t requests = 0;
  // Threads a request passed through, p50.
  double threads = 0;
  // Points passed by at least nine requests in ten, in the order of their times.
  std::vector<TracePoint> points;
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Points whose names start with `leave_out` (when it is not empty) are left out: the RPC library's own points,
// say, on a path where several calls pass them and their turns would not tell the calls apart.
inline TraceBreakdown BreakDown(const std::vector<base::probe::Mark>& marks, std::string_view leave_out = {}) {
  struct Seen {
    int64_t ns = 0;
    int thread = 0;
    int32_t tid = 0;
  };
  std::vector<std::map<std::string, Seen>> requests;
  std::vector<double> threads;
  std::map<std::string, Seen>* open = nullptr;
  int64_t start = 0;
  std::map<int32_t, int> thread_index;
  std::map<std::string, int> turns;
  for (const base::probe::Mark& m : marks) {
    const std::string point = m.point;
    if (!leave_out.empty() && point.starts_with(leave_out)) continue;
    if (point == kRequestPoint) {
      requests.emplace_back();
      open = &requests.back();
      start = m.ns;
      thread_index.clear();
      turns.clear();
    }
    if (open == nullptr) continue;
    const int thread = thread_index.emplace(m.thread, static_cast<int>(thread_index.size())).first->second;
    const int turn = ++turns[point];
    const std::string label = turn == 1 ? point : point + "#" + std::to_string(turn);
    open->emplace(label, Seen{m.ns - start, thread, m.thread});
    if (point == kAnsweredPoint) {
      threads.push_back(static_cast<double>(thread_index.size()));
      open = nullptr;
    }
  }
  // A request the recording ended in the middle of is left out.
  if (open != nullptr) requests.pop_back();

  TraceBreakdown out;
  out.requests = requests.size();
  out.threads = Median(threads);
  std::map<std::string, std::vector<double>> at;
  std::map<std::string, std::map<int, int>> votes;
  std::map<std::string, std::map<int32_t, int>> tid_votes;
  for (const auto& r : requests) {
    for (const auto& [label, seen] : r) {
      at[label].push_back(static_cast<double>(seen.ns) / 1e3);
      ++votes[label][seen.thread];
      ++tid_votes[label][seen.tid];
    }
  }
  auto most_often = [](const auto& counts) {
    return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  };
  for (const auto& [label, times] : at) {
    if (times.size() * 10 < requests.size() * 9) continue;
    const int thread = most_often(votes[label]);
    const int32_t tid = most_often(tid_votes[label]);
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
    out.points.push_back({.label = label, .at_us = Median(times), .thread = thread, .thread_name = name});
  }
  std::sort(out.points.begin(), out.points.end(), [](const TracePoint& a, const TracePoint& b) { return a.at_us < b.at_us; });
  for (size_t i = 1; i < out.points.size(); ++i) {
    std::vector<double> steps;
    for (const auto& r : requests) {
      auto a = r.find(out.points[i - 1].label), b = r.find(out.points[i].label);
      if (a != r.end() && b != r.end()) steps.push_back(static_cast<double>(b->second.ns - a->second.ns) / 1e3);
    }
    out.points[i].since_previous_us = Median(steps);
    out.points[i].hop = out.points[i].thread != out.points[i - 1].thread;
  }
  return out;
}

inline void PrintBreakdown(const char* title, const TraceBreakdown& b) {
  std::printf("trace, %s: %zu requests, %.0f threads each (p50 in us; '*' marks a change of thread)\n", title,
              b.requests, b.threads);
  std::printf("    %-34s %8s %8s  thread\n", "point", "at", "step");
  for (const TracePoint& p : b.points) {
    std::printf("    %-34s %8.0f %8.0f  %c%-3d %s\n", p.label.c_str(), p.at_us, p.since_previous_us,
                p.hop ? '*' : ' ', p.thread, p.thread_name.c_str());
  }
}

}  // namespace benchsupport
