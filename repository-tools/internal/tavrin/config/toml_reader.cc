/*
 * Parses TOML text and supplies the key spellings and type words that the header's reader uses to
 * look up settings and word its mismatch errors. All three functions are stateless.
 */
#include "repository-tools/internal/tavrin/config/toml_reader.h"

#include <cctype>

namespace repository_tools::tavrin::config {

std::vector<std::string> KeyForms(std::string_view key) {
  std::string lower(key), upper(key), first(key);
  // The cast to unsigned char matters because std::tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!first.empty()) first[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(first[0])));
  // The key "MaxAge" gives "MaxAge", "maxage", "MAXAGE" and "maxAge"; duplicates are kept.
  return {std::string(key), lower, upper, first};
}

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "date or time";
  }
}

base::Result<toml::table> ParseToml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The exception stops here, so callers handle only a base::Result.
    return base::Fail("line " + std::to_string(e.source().begin.line) + ", column " +
                      std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
  }
}

}  // namespace repository_tools::tavrin::config
