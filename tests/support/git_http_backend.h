#pragma once

#include <string>

#include "tests/support/http_server.h"

namespace testsupport {

// A handler that serves the repositories under `project_root` over git's smart HTTP protocol by running
// `git http-backend` as a CGI program for each request, with the CGI variables taken from the request.
HttpHandler GitHttpBackend(std::string project_root);

}  // namespace testsupport
