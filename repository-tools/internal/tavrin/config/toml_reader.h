#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"
#include "repository-tools/internal/tavrin/config/config.h"

// Reading the repository tools' TOML files into records, with the first failure kept as an error that names
// the line.
namespace repository_tools::tavrin::config {

// Parses TOML text; a syntax error fails with "line L, column C: description".
base::Result<toml::table> ParseToml(std::string_view text);

// The forms a field's key is looked up under, in order: as written, all lower case, all upper case, and with
// the first letter lowered.
std::vector<std::string> KeyForms(std::string_view key);
// "string", "integer", "float", "boolean", "array", "table" or "date or time".
std::string_view TypeName(const toml::node& n);

// Fills records from TOML tables, keeping the first failure.
class TomlReader {
 public:
  const std::optional<base::Error>& Error() const { return err_; }

  const toml::node* Find(const toml::table* t, std::string_view key) const {
    if (t == nullptr || err_) return nullptr;
    for (const std::string& form : KeyForms(key)) {
      if (const toml::node* n = t->get(form)) return n;
    }
    return nullptr;
  }

  const toml::table* Table(const toml::table* t, std::string_view key) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return nullptr;
    if (!n->is_table()) return Mismatch(key, *n, "table"), nullptr;
    return n->as_table();
  }

  void String(const toml::table* t, std::string_view key, std::string& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (!n->is_string()) return Mismatch(key, *n, "string");
    out = n->as_string()->get();
  }

  void Bool(const toml::table* t, std::string_view key, bool& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (!n->is_boolean()) return Mismatch(key, *n, "boolean");
    out = n->as_boolean()->get();
  }

  void Int(const toml::table* t, std::string_view key, int64_t& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (!n->is_integer()) return Mismatch(key, *n, "integer");
    out = n->as_integer()->get();
  }

  void Uint(const toml::table* t, std::string_view key, uint64_t& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (!n->is_integer()) return Mismatch(key, *n, "integer");
    int64_t v = n->as_integer()->get();
    if (v < 0) return Fail(n->source(), std::string(key) + ": " + std::to_string(v) + " is out of range for an unsigned integer");
    out = static_cast<uint64_t>(v);
  }

  void Dur(const toml::table* t, std::string_view key, Duration& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (!n->is_string()) return Mismatch(key, *n, "duration text");
    if (auto r = out.UnmarshalText(n->as_string()->get()); !r) {
      return Fail(n->source(), std::string(key) + ": " + r.error().Text());
    }
  }

  void StringList(const toml::table* t, std::string_view key, std::vector<std::string>& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (!n->is_array()) return Mismatch(key, *n, "array of strings");
    std::vector<std::string> list;
    for (const toml::node& e : *n->as_array()) {
      if (!e.is_string()) return Mismatch(key, e, "string");
      list.push_back(e.as_string()->get());
    }
    out = std::move(list);
  }

  void FloatList(const toml::table* t, std::string_view key, std::vector<double>& out) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (!n->is_array()) return Mismatch(key, *n, "array of numbers");
    std::vector<double> list;
    for (const toml::node& e : *n->as_array()) {
      if (e.is_floating_point()) {
        list.push_back(e.as_floating_point()->get());
      } else if (e.is_integer()) {
        list.push_back(static_cast<double>(e.as_integer()->get()));
      } else {
        return Mismatch(key, e, "number");
      }
    }
    out = std::move(list);
  }

  // Calls `each` for every table of an array of tables.
  void Tables(const toml::table* t, std::string_view key, const std::function<void(const toml::table&)>& each) {
    const toml::node* n = Find(t, key);
    if (n == nullptr) return;
    if (!n->is_array_of_tables()) return Mismatch(key, *n, "array of tables");
    for (const toml::node& e : *n->as_array()) {
      if (err_) return;
      each(*e.as_table());
    }
  }

 private:
  void Mismatch(std::string_view key, const toml::node& n, std::string_view want) {
    Fail(n.source(), std::string(key) + ": cannot load a TOML " + std::string(TypeName(n)) + " into a " +
                         std::string(want) + " setting");
  }
  void Fail(const toml::source_region& where, std::string message) {
    if (err_) return;
    err_ = base::Error("line " + std::to_string(where.begin.line) + ": " + message);
  }

  std::optional<base::Error> err_;
};

}  // namespace repository_tools::tavrin::config
