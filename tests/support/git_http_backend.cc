#include "tests/support/git_http_backend.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

HttpHandler GitHttpBackend(std::string project_root) {
  return [root = std::move(project_root)](const HttpRequest& request, HttpResponseWriter& writer) {
    const size_t question = request.target.find('?');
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
    if (res.status != 0 && res.out.empty()) {
      writer.SetStatus(500);
      writer.Write(res.err);
      return;
    }
    // The CGI answer: header lines, a blank line, the body.
    size_t head_end = res.out.find("\r\n\r\n");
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
        writer.SetStatus(std::stoi(std::string(value.substr(0, 3))));
      } else {
        writer.SetHeader(std::move(name), std::string(value));
      }
    }
    const std::string_view body = std::string_view(res.out).substr(head_end + sep);
    if (!body.empty()) writer.Write(body);
  };
}

namespace {

void Git(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult res = RunProgram(argv, "", {}, dir);
  if (res.status != 0) {
    std::fprintf(stderr, "git %s: %s\n", args[0].c_str(), res.err.c_str());
    std::abort();
  }
}

}  // namespace

void MakeSampleRepository(const std::string& root) {
  const std::string work = root + "/work";
  Git({"init", "-q", "-b", "main", work}, root);
  WriteFile(work + "/a.txt", std::string(20000, 'a') + "\n");
  Git({"add", "a.txt"}, work);
  Git({"commit", "-q", "-m", "one"}, work);
  Git({"checkout", "-q", "-b", "feature"}, work);
  Git({"commit", "-q", "--allow-empty", "-m", "two"}, work);
  Git({"tag", "-a", "-m", "tag", "v1", "main"}, work);
  Git({"clone", "-q", "--bare", work, root + "/repo.git"}, root);
}

}  // namespace testsupport
