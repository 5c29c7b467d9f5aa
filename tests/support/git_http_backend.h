#pragma once

#include <string>

#include "tests/support/http_server.h"

namespace testsupport {

// A handler that serves the repositories under `project_root` over git's smart HTTP protocol by running
// `git http-backend` as a CGI program for each request, with the CGI variables taken from the request.
HttpHandler GitHttpBackend(std::string project_root);

// Makes the bare repository "repo.git" under `root` (from a work tree "work" beside it) with the branches
// main (a commit with a 20,000-byte file) and feature (one more commit), and the annotated tag v1 on main:
// its advertisement asks for four objects.
void MakeSampleRepository(const std::string& root);

}  // namespace testsupport
