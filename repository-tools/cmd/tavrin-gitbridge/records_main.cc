// tavrin-gitbridge-records: converts the helper's binary records to JSON lines and back.
//
//   tavrin-gitbridge-records to-json   < records.bin > records.jsonl
//   tavrin-gitbridge-records to-binary < records.jsonl > records.bin
//
// One JSON object per line and record. Values of registered types are written as {"type": name, "value":
// record}; times as RFC 3339 text in the fields that hold times (When, AuthorDate, CommitterDate); Sections
// as an object; bytes as JSON strings holding the raw bytes.
#include <cstdio>
#include <iostream>
#include <string>

#include "repository-tools/internal/gitbridge/value.h"

namespace repository_tools::gitbridge {
namespace {

bool IsTimeField(std::string_view name) {
  return name == "When" || name == "AuthorDate" || name == "CommitterDate";
}

// Gives the generic JSON tree the kinds of the binary form.
base::Result<Value> Shape(Value v, std::string_view field) {
  switch (v.kind) {
    case Value::Kind::kBytes:
      if (IsTimeField(field)) {
        auto t = ParseRFC3339(v.bytes);
        if (!t) return base::Fail(t.error());
        return Value::TimeOf(*t);
      }
      return v;
    case Value::Kind::kList:
      for (auto& item : v.items) {
        auto s = Shape(std::move(item), "");
        if (!s) return s;
        item = std::move(*s);
      }
      return v;
    case Value::Kind::kRecord: {
      if (field == "Sections") {
        Value map = Value::Map();
        for (auto& [k, val] : v.fields) {
          map.items.push_back(Value::Bytes(k));
          map.items.push_back(std::move(val));
        }
        return map;
      }
      const Value* type = v.Field("type");
      const Value* held = v.Field("value");
      if (v.fields.size() == 2 && type != nullptr && held != nullptr && type->kind == Value::Kind::kBytes) {
        auto s = Shape(*held, "");
        if (!s) return s;
        return Value::Typed(type->bytes, std::move(*s));
      }
      for (auto& [k, val] : v.fields) {
        auto s = Shape(std::move(val), k);
        if (!s) return s;
        val = std::move(*s);
      }
      return v;
    }
    default:
      return v;
  }
}

int ToJSONLines() {
  Decoder dec(std::cin);
  for (;;) {
    Value v;
    auto more = dec.Next(v);
    if (!more) {
      std::fprintf(stderr, "%s\n", more.error().Text().c_str());
      return 1;
    }
    if (!*more) return 0;
    std::cout << ToJSON(v) << '\n';
  }
}

int ToBinary() {
  Encoder enc(std::cout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto v = FromJSON(line);
    if (v) v = Shape(std::move(*v), "");
    if (!v || v->kind != Value::Kind::kRecord) {
      std::fprintf(stderr, "%s\n", v ? "each line must hold one JSON object" : v.error().Text().c_str());
      return 1;
    }
    if (auto ok = enc.Encode(*v); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace repository_tools::gitbridge

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "to-json") return repository_tools::gitbridge::ToJSONLines();
  if (mode == "to-binary") return repository_tools::gitbridge::ToBinary();
  std::fprintf(stderr, "usage: %s to-json|to-binary < input > output\n", argv[0]);
  return 2;
}
