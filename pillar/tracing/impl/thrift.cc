#include "pillar/tracing/impl/thrift.h"

#include <bit>
#include <cstring>

namespace pillar::tracing::impl::thrift {

namespace {

// Compact protocol type codes.
constexpr uint8_t kCompactTrue = 1;
constexpr uint8_t kCompactFalse = 2;
constexpr uint8_t kCompactProtocolId = 0x82;
constexpr uint8_t kCompactVersion = 1;
constexpr uint32_t kBinaryVersion1 = 0x80010000;
constexpr int kMaxDepth = 32;

// The compact protocol's type codes: a type's code is its index. Booleans have two codes, the first
// (true) stands for the type in list and field headers.
constexpr Type kCompactTypes[] = {Type::kStop,  Type::kBool, Type::kBool,   Type::kByte,   Type::kI16,
                                  Type::kI32,   Type::kI64,  Type::kDouble, Type::kString, Type::kList,
                                  Type::kSet,   Type::kMap,  Type::kStruct};

uint8_t CompactType(Type t) {
  for (size_t i = 0; i < std::size(kCompactTypes); ++i) {
    if (kCompactTypes[i] == t) return static_cast<uint8_t>(i);
  }
  return 0;
}

bool TypeFromCompact(uint8_t c, Type& t) {
  if (c >= std::size(kCompactTypes)) return false;
  t = kCompactTypes[c];
  return true;
}

uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

}  // namespace

void Writer::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::BigEndian(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Writer::Message(std::string_view name, uint8_t kind, int32_t seq) {
  if (protocol_ == Protocol::kCompact) {
    out_.push_back(static_cast<char>(kCompactProtocolId));
    out_.push_back(static_cast<char>(kCompactVersion | (kind << 5)));
    Varint(static_cast<uint32_t>(seq));
    String(name);
    return;
  }
  BigEndian(kBinaryVersion1 | kind, 4);
  String(name);
  I32(seq);
}

void Writer::BeginStruct() { last_ids_.push_back(0); }

void Writer::EndStruct() {
  out_.push_back(static_cast<char>(Type::kStop));  // 0 in both protocols
  last_ids_.pop_back();
}

void Writer::Field(int16_t id, Type type) {
  if (protocol_ == Protocol::kBinary) {
    out_.push_back(static_cast<char>(type));
    BigEndian(static_cast<uint16_t>(id), 2);
    return;
  }
  if (type == Type::kBool) {
    // The value goes into the header: written by `Bool`.
    pending_bool_ = true;
    pending_bool_id_ = id;
    return;
  }
  CompactFieldHeader(id, CompactType(type));
}

void Writer::CompactFieldHeader(int16_t id, uint8_t ct) {
  // A small step from the previous field's id goes into the type byte; anything else follows it.
  int16_t& last = last_ids_.back();
  if (id > last && id - last <= 15) {
    out_.push_back(static_cast<char>(((id - last) << 4) | ct));
  } else {
    out_.push_back(static_cast<char>(ct));
    Varint(ZigZag(id));
  }
  last = id;
}

void Writer::List(Type element, size_t size) {
  if (protocol_ == Protocol::kBinary) {
    out_.push_back(static_cast<char>(element));
    BigEndian(static_cast<uint32_t>(size), 4);
    return;
  }
  uint8_t ct = CompactType(element);
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | ct));
  } else {
    out_.push_back(static_cast<char>(0xf0 | ct));
    Varint(size);
  }
}

void Writer::Bool(bool v) {
  if (protocol_ == Protocol::kBinary) {
    out_.push_back(v ? 1 : 0);
    return;
  }
  const uint8_t ct = v ? kCompactTrue : kCompactFalse;
  if (!pending_bool_) {
    out_.push_back(static_cast<char>(ct));
    return;
  }
  pending_bool_ = false;
  CompactFieldHeader(pending_bool_id_, ct);
}

void Writer::I32(int32_t v) {
  if (protocol_ == Protocol::kBinary) return BigEndian(static_cast<uint32_t>(v), 4);
  Varint(ZigZag(v));
}

void Writer::I64(int64_t v) {
  if (protocol_ == Protocol::kBinary) return BigEndian(static_cast<uint64_t>(v), 8);
  Varint(ZigZag(v));
}

void Writer::Double(double v) {
  auto bits = std::bit_cast<uint64_t>(v);
  if (protocol_ == Protocol::kBinary) return BigEndian(bits, 8);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void Writer::String(std::string_view v) {
  if (protocol_ == Protocol::kBinary) {
    BigEndian(static_cast<uint32_t>(v.size()), 4);
  } else {
    Varint(v.size());
  }
  out_.append(v);
}

const Value& Value::Get(int16_t id) const {
  static const Value& empty = *new Value();
  auto it = fields.find(id);
  return it == fields.end() ? empty : it->second;
}

namespace {

class Reader {
 public:
  Reader(Protocol protocol, std::string_view data) : protocol_(protocol), data_(data) {}

  base::Result<Message> ReadMessage() {
    Message m;
    if (protocol_ == Protocol::kCompact) {
      uint8_t id = 0, version = 0;
      if (!Byte(id) || id != kCompactProtocolId || !Byte(version) || (version & 0x1f) != kCompactVersion) {
        return Fail("not a compact protocol message");
      }
      m.kind = version >> 5;
      uint64_t seq = 0;
      if (!Varint(seq)) return Fail("truncated message");
      m.seq = static_cast<int32_t>(seq);
      if (!Str(m.name)) return Fail("truncated message");
    } else {
      uint64_t head = 0;
      if (!BigEndian(head, 4) || (head & 0xffff0000) != kBinaryVersion1) return Fail("not a binary protocol message");
      m.kind = static_cast<uint8_t>(head & 0xff);
      uint64_t seq = 0;
      if (!Str(m.name) || !BigEndian(seq, 4)) return Fail("truncated message");
      m.seq = static_cast<int32_t>(seq);
    }
    auto args = Read(Type::kStruct, 0);
    if (!args) return std::unexpected(std::move(args).error());
    m.args = std::move(*args);
    return m;
  }

  base::Result<Value> Read(Type type, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    Value v;
    v.type = type;
    switch (type) {
      case Type::kBool:
      case Type::kByte: {
        uint8_t b = 0;
        if (!Byte(b)) return Fail("truncated value");
        v.i = type == Type::kBool && protocol_ == Protocol::kCompact ? (b == kCompactTrue) : b;
        return v;
      }
      case Type::kI16:
      case Type::kI32:
      case Type::kI64: {
        if (protocol_ == Protocol::kCompact) {
          uint64_t raw = 0;
          if (!Varint(raw)) return Fail("truncated value");
          v.i = UnZigZag(raw);
          return v;
        }
        const int bytes = type == Type::kI16 ? 2 : type == Type::kI32 ? 4 : 8;
        uint64_t raw = 0;
        if (!BigEndian(raw, bytes)) return Fail("truncated value");
        v.i = bytes == 2 ? static_cast<int16_t>(raw) : bytes == 4 ? static_cast<int32_t>(raw) : static_cast<int64_t>(raw);
        return v;
      }
      case Type::kDouble: {
        uint64_t bits = 0;
        if (protocol_ == Protocol::kBinary) {
          if (!BigEndian(bits, 8)) return Fail("truncated value");
        } else {
          if (data_.size() < 8) return Fail("truncated value");
          for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(data_[i])) << (8 * i);
          data_.remove_prefix(8);
        }
        v.d = std::bit_cast<double>(bits);
        return v;
      }
      case Type::kString:
        if (!Str(v.s)) return Fail("truncated string");
        return v;
      case Type::kList:
        if (auto r = ReadList(v, depth); !r) return std::unexpected(std::move(r).error());
        return v;
      case Type::kStruct:
        if (auto r = ReadFields(v, depth); !r) return std::unexpected(std::move(r).error());
        return v;
      case Type::kStop:
      case Type::kMap:
      case Type::kSet:
        break;
    }
    return Fail("unsupported type " + std::to_string(static_cast<int>(type)));
  }

  bool AtEnd() const { return data_.empty(); }

 private:
  static std::unexpected<base::Error> Fail(std::string_view what) { return base::Fail("thrift: " + std::string(what)); }

  bool Byte(uint8_t& b) {
    if (data_.empty()) return false;
    b = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }

  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = 0;
      if (!Byte(b)) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool BigEndian(uint64_t& v, int bytes) {
    if (data_.size() < static_cast<size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(static_cast<size_t>(bytes));
    return true;
  }

  bool Str(std::string& s) {
    uint64_t n = 0;
    if (!(protocol_ == Protocol::kCompact ? Varint(n) : BigEndian(n, 4)) || n > data_.size()) return false;
    s.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }

  base::Result<void> ReadList(Value& v, int depth) {
    uint64_t size = 0;
    Type element;
    if (protocol_ == Protocol::kCompact) {
      uint8_t head = 0;
      if (!Byte(head) || !TypeFromCompact(head & 0x0f, element)) return Fail("bad list header");
      size = head >> 4;
      if (size == 15 && !Varint(size)) return Fail("bad list header");
    } else {
      uint8_t t = 0;
      if (!Byte(t) || !BigEndian(size, 4)) return Fail("bad list header");
      element = static_cast<Type>(t);
    }
    // Every element takes at least a byte: a larger count is a lie, not a reason to reserve memory.
    if (size > data_.size()) return Fail("list longer than its input");
    for (uint64_t i = 0; i < size; ++i) {
      auto e = Read(element, depth + 1);
      if (!e) return std::unexpected(std::move(e).error());
      v.list.push_back(std::move(*e));
    }
    return base::Ok();
  }

  base::Result<void> ReadFields(Value& v, int depth) {
    int16_t last = 0;
    while (true) {
      uint8_t head = 0;
      if (!Byte(head)) return Fail("truncated struct");
      if (head == 0) return base::Ok();
      Type type;
      int16_t id = 0;
      if (protocol_ == Protocol::kCompact) {
        if (!TypeFromCompact(head & 0x0f, type)) return Fail("bad field type");
        if ((head >> 4) != 0) {
          id = static_cast<int16_t>(last + (head >> 4));
        } else {
          uint64_t raw = 0;
          if (!Varint(raw)) return Fail("truncated struct");
          id = static_cast<int16_t>(UnZigZag(raw));
        }
        last = id;
        if (type == Type::kBool) {
          // The value is in the header.
          v.fields[id] = Value{.type = Type::kBool, .i = (head & 0x0f) == kCompactTrue};
          continue;
        }
      } else {
        type = static_cast<Type>(head);
        uint64_t raw = 0;
        if (!BigEndian(raw, 2)) return Fail("truncated struct");
        id = static_cast<int16_t>(raw);
      }
      auto f = Read(type, depth + 1);
      if (!f) return std::unexpected(std::move(f).error());
      v.fields[id] = std::move(*f);
    }
  }

  const Protocol protocol_;
  std::string_view data_;
};

}  // namespace

base::Result<Value> ReadStruct(Protocol protocol, std::string_view data) {
  Reader r(protocol, data);
  auto v = r.Read(Type::kStruct, 0);
  if (v && !r.AtEnd()) return base::Fail("thrift: bytes after the struct");
  return v;
}

base::Result<Message> ReadMessage(Protocol protocol, std::string_view data) {
  Reader r(protocol, data);
  auto m = r.ReadMessage();
  if (m && !r.AtEnd()) return base::Fail("thrift: bytes after the message");
  return m;
}

}  // namespace pillar::tracing::impl::thrift
