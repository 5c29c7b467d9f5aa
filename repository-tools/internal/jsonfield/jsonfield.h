#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

// Reading the repository tools' JSON records into C++ records: a member is found under its key, else under a
// key equal to it without regard to case; unknown members are ignored; null leaves the field unchanged; a value
// of another type is an error.
namespace repository_tools::jsonfield {

// Reads the members of one JSON object. The first failure is kept and later reads do nothing.
// Thread-compatible; `j` must outlive the reader.
class Reader {
 public:
  // `record` names the record in failures. A `j` that is not an object (null aside) fails at once.
  Reader(const nlohmann::json& j, std::string record);

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, int64_t& out);
  void Uint(std::string_view key, uint64_t& out);
  void StringList(std::string_view key, std::vector<std::string>& out);
  // The member itself, for nested records; null when absent or null.
  const nlohmann::json* Member(std::string_view key);

  // The first failure: `json: cannot read <got> into field "<key>" of <record> (want <want>)`.
  const std::optional<base::Error>& Error() const { return err_; }

 private:
  bool Fail(std::string_view key, const nlohmann::json& got, std::string_view want);

  const nlohmann::json& j_;
  std::string record_;
  std::optional<base::Error> err_;
};

// Parses `text` as one JSON value; fails with the parser's message.
base::Result<nlohmann::json> Parse(std::string_view text);

// Reads a stream of JSON values written one after another, separated by white space or by nothing (not an
// array; line ends mean nothing). Reads no further into `in` than the value it returns, so other readers may
// share the stream. Thread-compatible; `in` must outlive the reader.
class StreamReader {
 public:
  explicit StreamReader(std::istream& in) : in_(in) {}

  // The next value, or none when only white space is left. Malformed input, or input that ends inside a
  // value, fails with the parser's message; the stream is then of no further use.
  base::Result<std::optional<nlohmann::json>> Next();

 private:
  std::istream& in_;
};

}  // namespace repository_tools::jsonfield
