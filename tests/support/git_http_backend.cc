/*
 * Turns an HTTP request into one run of `git http-backend` and its CGI output back into an HTTP
 * answer, and builds a small repository to serve that way. The request body goes to the program's
 * standard input, and its whole output is collected before the answer starts. Repository setup
 * goes through `GitRepo::Run`, which aborts the test program on a failure.
 */
#include "tests/support/git_http_backend.h"

#include <string_view>
#include <vector>

#include "tests/support/git_repo.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

HttpHandler GitHttpBackend(std::string project_root) {
  return [root = std::move(project_root)](const HttpRequest& request, HttpResponseWriter& writer) {
    const size_t question = request.target.find('?');
    // "/repo.git/info/refs?service=git-upload-pack" gives PATH_INFO "/repo.git/info/refs" and
    // QUERY_STRING "service=git-upload-pack". GIT_HTTP_EXPORT_ALL makes git serve repositories
    // that lack the export marker file.
    std::vector<std::string> env = {
        "GIT_PROJECT_ROOT=" + root,
        "GIT_HTTP_EXPORT_ALL=1",
        "REQUEST_METHOD=" + request.method,
        "PATH_INFO=" + request.target.substr(0, question),
        "QUERY_STRING=" + (question == std::string::npos ? std::string() : request.target.substr(question + 1)),
        "CONTENT_TYPE=" + request.Header("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(request.body.size()),
        "HTTP_CONTENT_ENCODING=" + request.Header("Content-Encoding"),
        "GIT_PROTOCOL=" + request.Header("Git-Protocol"),
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_USER=",
    };
    ProgramResult res = RunProgram({"git", "http-backend"}, request.body, env);
    // A failed run that still printed something is parsed below, since the output may carry its
    // own error status.
    if (res.status != 0 && res.out.empty()) {
      writer.SetStatus(500);
      writer.Write(res.err);
      return;
    }
    // The CGI answer: header lines, a blank line, the body.
    size_t head_end = res.out.find("\r\n\r\n");
    // Length of the blank-line separator: 4 for CRLF line ends, 2 for the bare line feeds tried
    // next. It is skipped to reach the body.
    size_t sep = 4;
    if (head_end == std::string::npos) {
      head_end = res.out.find("\n\n");
      sep = 2;
    }
    if (head_end == std::string::npos) {
      writer.SetStatus(500);
      writer.Write("no CGI header: " + res.out);
      return;
    }
    std::string_view head(res.out.data(), head_end);
    while (!head.empty()) {
      size_t eol = head.find('\n');
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "Status") {
        // "Status: 404 Not Found" sets 404 from its first three characters. CGI leaves the line
        // out on success, and the writer's default of 200 then stands.
        writer.SetStatus(std::stoi(std::string(value.substr(0, 3))));
      } else {
        writer.SetHeader(std::move(name), std::string(value));
      }
    }
    const std::string_view body = std::string_view(res.out).substr(head_end + sep);
    // Writing an empty piece would send the head as chunked; without a write, the server completes
    // the answer as an empty body.
    if (!body.empty()) writer.Write(body);
  };
}

// `root` must exist and be used once: on a second call the commit finds nothing changed, and git's
// failure aborts.
void MakeSampleRepository(const std::string& root) {
  const std::string work = root + "/work";
  GitRepo::Run(root, {"init", "-q", "-b", "main", work});
  WriteFile(work + "/a.txt", std::string(20000, 'a') + "\n");
  GitRepo::Run(work, {"add", "a.txt"});
  GitRepo::Run(work, {"commit", "-q", "-m", "one"});
  GitRepo::Run(work, {"checkout", "-q", "-b", "feature"});
  GitRepo::Run(work, {"commit", "-q", "--allow-empty", "-m", "two"});
  // Names main because HEAD is on feature by now.
  GitRepo::Run(work, {"tag", "-a", "-m", "tag", "v1", "main"});
  GitRepo::Run(root, {"clone", "-q", "--bare", work, root + "/repo.git"});
}

}  // namespace testsupport
