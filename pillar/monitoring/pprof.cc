/*
 * Answers the profiling routes: an index page, the command line, a heap sample, a CPU profile and
 * symbol names for addresses. Profiles leave through `ServeAttachment` and failures through
 * `ServeError`; both set their headers before the status goes out, so neither may follow a written
 * body. The CPU profiler is shared with the continuous-profiling agent and is held for the length
 * of one recording.
 */
#include "pillar/monitoring/pprof.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <string>

#include "base/scope_guard.h"
#include "base/url.h"
#include "pillar/profiler/collect.h"
#include "pillar/profiler/symbolizer.h"

#ifndef VARNEL_NO_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace pillar::monitoring::pprof {
namespace {


// Anything bigger than this in a symbol request is not a list of addresses.
constexpr size_t kMaxSymbolRequestBytes = 1 << 20;

// May be called after a route has set headers for its normal answer: the content type is
// overwritten and the disposition removed, so that a browser shows the message instead of saving
// it as a file.
void ServeError(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Del("Content-Disposition");
  httpserver::Error(w, text, status);
}

// `name` is put between the quotes as it is, so it must not contain a quote itself.
void ServeAttachment(httpserver::ResponseWriter& w, std::string_view name, std::string_view data) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
  w.WriteHeader(200);
  (void)w.Write(data);
}

// Reads until the end instead of asking for the size first, since files under /proc report a size
// of 0.
base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + " failed");
  base::ScopeGuard close_fd([fd] { ::close(fd); });
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return base::Fail("read " + path + " failed");
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

void Heap(httpserver::ResponseWriter& w) {
#ifdef VARNEL_NO_TCMALLOC
  // A 501 tells a build without the allocator apart from a heap that merely has no samples.
  ServeError(w, 501, "heap profiles need tcmalloc, which this build does not use");
#else
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  ServeAttachment(w, "heap", sample);
#endif
}

// The links are relative and resolve correctly only below "/debug/pprof/". From "/debug/pprof" the
// link "heap" would lead to "/debug/heap", which is why that path has to be redirected.
constexpr std::string_view kIndex = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<table>
<thead><td>Profile</td></thead>
<tr><td><a href="cmdline">cmdline</a></td></tr>
<tr><td><a href="heap">heap</a></td></tr>
<tr><td><a href="profile">profile</a></td></tr>
<tr><td><a href="symbol">symbol</a></td></tr>
</table>
<p>
<b>cmdline</b>: The command line invocation of the current program<br>
<b>heap</b>: A sampling of memory allocations of live objects (tcmalloc; set TCMALLOC_SAMPLE_PARAMETER to sample)<br>
<b>profile</b>: CPU profile. You can specify the duration in the seconds GET parameter. After you get the profile file, use the pprof tool to analyze it.<br>
<b>symbol</b>: Symbol names of program addresses<br>
</p>
</body>
</html>
)";

}  // namespace

void Index(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string_view name = r.RawPath();
  constexpr std::string_view kPrefix = "/debug/pprof/";
  // Removing more than the view holds is undefined, hence the minimum. "/debug/pprof/heap" leaves
  // "heap", and the root leaves nothing and gets the page.
  name.remove_prefix(std::min(name.size(), kPrefix.size()));
  if (name.empty()) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kIndex);
    return;
  }
  // "allocs" is the same sample under another name for the pprof tool.
  if (name == "heap" || name == "allocs") return Heap(w);
  ServeError(w, 404, "Unknown profile");
}

void Cmdline(httpserver::ResponseWriter& w, httpserver::Request&) {
  // The arguments stay separated by NUL bytes in the answer: "a\0b\0" is sent as "a\0b".
  auto cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline) return ServeError(w, 500, cmdline.error().Text());
  // The kernel ends every argument with a NUL; the answer only separates them.
  if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(*cmdline);
}

void Profile(httpserver::ResponseWriter& w, httpserver::Request& r, std::chrono::nanoseconds write_timeout) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  int64_t seconds = 0;
  const std::string text = base::ParseQuery(r.RawQuery()).values.Get("seconds");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text has to be a positive number. "5" gives 5, while an empty text, "5s" and "-1"
  // all give 30; the end check is needed because "5s" parses as 5 without an error.
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) seconds = 30;
  // The answer is written only after the recording, so a profile as long as the time-out could not
  // be sent in time. With a time-out of 30 seconds, 29 is accepted and the default of 30 refused.
  if (write_timeout.count() > 0 && std::chrono::seconds(seconds) >= write_timeout) {
    return ServeError(w, 400, "profile duration exceeds server's WriteTimeout");
  }
  // The continuous-profiling agent takes turns with this route.
  if (!profiler::TryAcquireCpuProfiler()) {
    return ServeError(w, 500, "Could not enable CPU profiling: cpu profiling already in use");
  }
  // Created only once the profiler is held, so a refused request does not release the turn of
  // whoever has it.
  base::ScopeGuard done([] { profiler::ReleaseCpuProfiler(); });
  // A client that goes away ends the profile early, as its context ends.
  base::Result<std::string> profile = profiler::RecordCpuProfile(r.context, std::chrono::seconds(seconds));
  // Nobody is left to read an answer, so neither the profile nor an error is written; the profiler
  // is still released.
  if (r.context.Done()) return;
  if (!profile) return ServeError(w, 500, "Could not enable CPU profiling: " + profile.error().Text());
  ServeAttachment(w, "profile", *profile);
}

// Takes addresses in hexadecimal joined by "+", such as "0x401000+0x401020", from the body of a
// POST or else from the query. The answer has one line for each address that has a name, after the
// count line.
void Symbol(httpserver::ResponseWriter& w, httpserver::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string input;
  if (r.method == "POST") {
    std::array<char, 4096> buf;
    for (;;) {
      auto n = r.ReadBody(buf);
      if (!n) return ServeError(w, 400, "reading the request body failed");
      if (*n == 0) break;
      input.append(buf.data(), *n);
      // Checked after each piece is added, so the input grows past the limit by less than one
      // buffer before it is refused.
      if (input.size() > kMaxSymbolRequestBytes) return ServeError(w, 413, "request body too large");
    }
  } else {
    input = std::string(r.RawQuery());
  }

  // The pprof tool asks for the count first: any non-zero number says symbols are served.
  std::string out = "num_symbols: 1\n";
  // The program's own symbol tables name static functions too, which the dynamic linker does not know.
  profiler::Symbolizer symbolizer;
  size_t start = 0;
  // An empty input passes once with an empty word, which is skipped, so the answer is the count
  // line alone.
  while (start <= input.size()) {
    size_t plus = input.find('+', start);
    std::string_view word = std::string_view(input).substr(start, plus == std::string::npos ? plus : plus - start);
    start = plus == std::string::npos ? input.size() + 1 : plus + 1;
    // `std::from_chars` does not accept the "0x" prefix in base 16 and would stop after the zero.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uint64_t addr = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    // A word with other characters in it or a number above 64 bits is passed over, and the
    // remaining addresses are still answered.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    profiler::Symbolizer::Names names = symbolizer.Lookup(static_cast<uintptr_t>(addr));
    // An address without a known name gets no line, so the answer can be shorter than the list.
    // Each line repeats its address, which lets the reader match them.
    if (names.name.empty()) continue;
    // The longest text is "0x", 16 digits, a space and the final NUL, 20 bytes in all.
    char line[32];
    std::snprintf(line, sizeof line, "%#llx ", static_cast<unsigned long long>(addr));
    out += line + names.name + "\n";
  }
  (void)w.Write(out);
}

// Has a route of its own, so that the client gets a 501 with the reason instead of the index's 404
// for an unknown profile.
void Trace(httpserver::ResponseWriter& w, httpserver::Request&) {
  ServeError(w, 501, "execution traces are not available in this build");
}

}  // namespace pillar::monitoring::pprof
