#pragma once

#include <string>

// The repository tools' version, fixed at build time.
namespace repository_tools::version {

// The version text ("0.1.0").
const std::string& Version();
// When the build was configured, in UTC ("20240102.150405").
const std::string& BuildTime();
// "tavrin/" and the version: the user agent of the tools' HTTP requests.
std::string UserAgent();

}  // namespace repository_tools::version
