// The floors of the tree, checked on every include of our own ("..." includes; system and library headers
// use <...>):
//   base/              includes nothing of the tree above it;
//   pillar/            the shared service library: base/ and itself;
//   varnel-shell/      the tools' HTTP client: base/, pillar/ and itself;
//   repository-tools/  base/, pillar/, varnel-shell/, itself, and of agent-server/ only the
//                      reference-advertisement parser;
//   agent-server/      base/, pillar/, itself (with the headers generated from its schemas), and of
//                      repository-tools/ only the storage client connection and the pkt-line splitting the
//                      reference-advertisement parser reads with.
// The last two each build the storage protocol, whose generated headers they include by bare name.
// Tests may also include the shared test helpers and the echo service of tests/support.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string_view dir;
  std::vector<std::string_view> allowed;
  // The generated headers of its own build of the storage protocol, included by bare name.
  bool storage_protocol = false;
};

const std::vector<Layer>& Layers() {
  static const std::vector<Layer> kLayers = {
      {"base/", {"base/"}},
      {"pillar/", {"base/", "pillar/"}},
      {"varnel-shell/", {"base/", "pillar/", "varnel-shell/"}},
      {"repository-tools/",
       {"base/", "pillar/", "varnel-shell/", "repository-tools/", "agent-server/internal/tavrin/discovery.h"}, true},
      {"agent-server/",
       {"base/", "pillar/", "agent-server/",
        // Generated from the agent server's own schemas, included from their import roots.
        "cmd/", "internal/", "pkg/", "validate/",
        // The storage client connection.
        "repository-tools/client/", "repository-tools/auth/", "repository-tools/streamio/",
        "repository-tools/proto/tavrinpb/", "repository-tools/internal/tavrin/client/",
        "repository-tools/internal/backchannel/",
        // The reference-advertisement parser splits its input with the tools' pkt-line package.
        "repository-tools/internal/git/pktline/"},
       true},
  };
  return kLayers;
}

const std::vector<std::string_view> kTestOnly = {"tests/support/", "echotest/"};

bool IsTestFile(const std::string& rel) {
  const std::string name = fs::path(rel).filename().string();
  return name.ends_with("_test.cc") || name.ends_with("_test.h") || rel.find("/testdata/") != std::string::npos;
}

bool StartsWithAny(std::string_view s, const std::vector<std::string_view>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

struct Scan {
  size_t files = 0;
  std::vector<std::string> crossings;
};

Scan ScanLayer(const fs::path& root, const Layer& layer) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  Scan scan;
  const fs::path dir = root / layer.dir;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const std::string ext = path.extension().string();
    if (!it->is_regular_file() || (ext != ".h" && ext != ".cc" && ext != ".inc")) continue;
    ++scan.files;
    const std::string rel = fs::relative(path, root).string();
    std::ifstream in(path);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string included = m[1].str();
      if (StartsWithAny(included, layer.allowed)) continue;
      if (layer.storage_protocol && included.find('/') == std::string::npos && included.ends_with(".pb.h")) continue;
      if (IsTestFile(rel) && StartsWithAny(included, kTestOnly)) continue;
      scan.crossings.push_back(rel + ":" + std::to_string(n) + " includes \"" + included + "\"");
    }
  }
  return scan;
}

TEST(IncludeLayersTest, NoIncludeCrossesAFloor) {
  const fs::path root(VARNEL_SOURCE_DIR);
  for (const Layer& layer : Layers()) {
    SCOPED_TRACE(layer.dir);
    const Scan scan = ScanLayer(root, layer);
    EXPECT_GT(scan.files, 0u) << "no sources found under " << (root / layer.dir);
    std::string listed;
    for (const std::string& c : scan.crossings) listed += "\n  " + c;
    EXPECT_TRUE(scan.crossings.empty()) << scan.crossings.size() << " include(s) cross the floor:" << listed;
  }
}

// Boost.Beast and Asio cost seconds per translation unit: only the HTTP server's own sources pay for them
// (and the WebSocket tunnel listener, which frames WebSocket messages itself), never a header others include.
TEST(IncludeLayersTest, BeastAndAsioStayInTheHttpServersSources) {
  static const std::regex kBoost(R"(^\s*#\s*include\s*<boost/(beast|asio)[/.])");
  const std::vector<std::string_view> kAllowed = {"pillar/httpserver/io.cc", "pillar/httpserver/io_internal.h",
                                                  "pillar/httpserver/request_parser.h", "pillar/httpserver/server.cc",
                                                  "agent-server/internal/tool/wstunnel/wstunnel.cc"};
  const fs::path root(VARNEL_SOURCE_DIR);
  std::vector<std::string> found;
  for (const Layer& layer : Layers()) {
    for (const auto& entry : fs::recursive_directory_iterator(root / layer.dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
      const std::string rel = fs::relative(entry.path(), root).string();
      if (IsTestFile(rel) || std::find(kAllowed.begin(), kAllowed.end(), rel) != kAllowed.end()) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        if (std::regex_search(line, kBoost)) found.push_back(rel + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  std::string listed;
  for (const std::string& f : found) listed += "\n  " + f;
  EXPECT_TRUE(found.empty()) << listed;
}

// The check itself on a small tree: one crossing, beside a test's allowed include and a system header.
TEST(IncludeLayersTest, ReportsEachCrossingWithItsPlace) {
  const fs::path root = fs::temp_directory_path() / ("include_layers_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "pillar/x");
  std::ofstream(root / "pillar/x/x.cc") << "#include \"pillar/x/x.h\"\n#include <vector>\n\n"
                                           "  #  include \"agent-server/internal/tool/httpz/server.h\"\n";
  std::ofstream(root / "pillar/x/x_test.cc") << "#include \"tests/support/temp_dir.h\"\n";
  const Scan scan = ScanLayer(root, Layers()[1]);
  fs::remove_all(root);
  EXPECT_EQ(scan.files, 2u);
  EXPECT_EQ(scan.crossings,
            std::vector<std::string>{"pillar/x/x.cc:4 includes \"agent-server/internal/tool/httpz/server.h\""});
}

}  // namespace
