#include "repository-tools/internal/jsonfield/jsonfield.h"

#include <cctype>

namespace repository_tools::jsonfield {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Reader::Reader(const nlohmann::json& j, std::string record) : j_(j), record_(std::move(record)) {
  if (!j_.is_object() && !j_.is_null()) {
    err_ = base::Error("json: cannot read " + std::string(j_.type_name()) + " into " + record_);
  }
}

const nlohmann::json* Reader::Member(std::string_view key) {
  if (err_ || !j_.is_object()) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end()) {
    for (auto i = j_.begin(); i != j_.end(); ++i) {
      if (EqualFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Reader::Fail(std::string_view key, const nlohmann::json& got, std::string_view want) {
  err_ = base::Error("json: cannot read " + std::string(got.type_name()) + " into field \"" + std::string(key) +
                     "\" of " + record_ + " (want " + std::string(want) + ")");
  return false;
}

void Reader::String(std::string_view key, std::string& out) {
  const nlohmann::json* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_string()) {
    Fail(key, *m, "string");
    return;
  }
  out = m->get<std::string>();
}

void Reader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_boolean()) {
    Fail(key, *m, "boolean");
    return;
  }
  out = m->get<bool>();
}

void Reader::Int(std::string_view key, int64_t& out) {
  const nlohmann::json* m = Member(key);
  if (m == nullptr) return;
  if (m->is_number_integer()) {
    if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      Fail(key, *m, "integer");
      return;
    }
    out = m->get<int64_t>();
    return;
  }
  Fail(key, *m, "integer");
}

void Reader::Uint(std::string_view key, uint64_t& out) {
  const nlohmann::json* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_number_unsigned()) {
    Fail(key, *m, "unsigned integer");
    return;
  }
  out = m->get<uint64_t>();
}

void Reader::StringList(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_array()) {
    Fail(key, *m, "array of strings");
    return;
  }
  std::vector<std::string> list;
  for (const nlohmann::json& e : *m) {
    if (!e.is_string()) {
      Fail(key, e, "array of strings");
      return;
    }
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

base::Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

base::Result<std::optional<nlohmann::json>> StreamReader::Next() {
  for (;;) {
    const int c = in_.peek();
    if (c == std::char_traits<char>::eof()) {
      if (in_.bad()) return base::Fail("read error");
      return std::optional<nlohmann::json>();
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    in_.get();
  }
  nlohmann::json j;
  try {
    // Not strict: the parser stops at the end of the first value instead of asking for the end of input.
    in_ >> j;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string(e.what()));
  }
  return std::optional<nlohmann::json>(std::move(j));
}

}  // namespace repository_tools::jsonfield
