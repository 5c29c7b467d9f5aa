/*
 * Carries a tree of values in two forms, a compact binary one and JSON. Each form has a recursive
 * writer and a recursive reader, and Encoder and Decoder put the binary form into frames on a
 * stream. The binary form keeps the kind of each value, whereas JSON folds several together: a
 * time comes back as a string, and a map or a typed value as a record. A caller reading JSON
 * therefore has to know what it expects. Both readers limit nesting, and the binary one also
 * limits the memory a value may take.
 */
#include "repository-tools/internal/gitbridge/value.h"

#include <chrono>
#include <limits>

#include "base/rfc3339.h"

namespace repository_tools::gitbridge {
namespace {

// Both readers recurse once per level, so this keeps deeply nested input from using up the stack.
// The outermost value is at depth 0.
constexpr int kMaxDepth = 64;

}  // namespace

Time Time::Now() {
  const auto now = std::chrono::system_clock::now();
  // Rounding down, not toward zero, keeps the nanoseconds from going negative before 1970: a
  // quarter second before the epoch becomes -1 s and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  Time t;
  t.unix = secs.time_since_epoch().count();
  t.nanos = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  return t;
}

std::string FormatRFC3339(const Time& t) { return base::FormatRfc3339({t.unix, t.nanos, t.offset}); }

base::Result<Time> ParseRFC3339(std::string_view s) {
  base::Result<base::Rfc3339Time> parsed = base::ParseRfc3339(s);
  if (!parsed) return base::Fail(parsed.error());
  Time t;
  t.unix = parsed->unix;
  t.nanos = parsed->nanos;
  t.offset = parsed->offset;
  return t;
}

// The type's name shares the `bytes` member with plain byte strings, and the held value is the
// single entry of `items`. The binary and JSON writers rely on this layout.
Value Value::Typed(std::string_view name, Value held) {
  Value v;
  v.kind = Kind::kTyped;
  v.bytes = std::string(name);
  v.items.push_back(std::move(held));
  return v;
}

// Gives the first field of that name when there are duplicates, and null when there is none. The
// pointer leads into this value, so it goes stale once `fields` changes.
const Value* Value::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Ignores case for the letters A to Z only, whatever the locale; other bytes must match exactly.
// The first match in field order wins, even when a later field has the exact spelling.
const Value* Value::FieldFold(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [n, v] : fields) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) same = lower(n[i]) == lower(name[i]);
    if (same) return &v;
  }
  return nullptr;
}

// ---- binary form ----

namespace {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last. 300 becomes
// 0xac 0x02, and 0 still takes one byte.
void PutUvarint(std::string& out, uint64_t x) {
  while (x >= 0x80) {
    out.push_back(static_cast<char>(x | 0x80));
    x >>= 7;
  }
  out.push_back(static_cast<char>(x));
}

void PutVarint(std::string& out, int64_t x) {
  // Interleaves the signs so that numbers near zero stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
  // The right shift gives all ones for a negative number, which flips the other bits.
  PutUvarint(out, (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63));
}

void PutBytes(std::string& out, std::string_view b) {
  PutUvarint(out, b.size());
  out.append(b);
}

void Put(std::string& out, const Value& v) {
  // The enumerator's number is part of the format, so reordering the kinds would break the
  // exchange with a program built from the old order. The reader also counts on kTyped being the
  // last.
  out.push_back(static_cast<char>(v.kind));
  switch (v.kind) {
    case Value::Kind::kNull: break;
    case Value::Kind::kBytes: PutBytes(out, v.bytes); break;
    case Value::Kind::kBool: out.push_back(v.b ? 1 : 0); break;
    case Value::Kind::kUint: PutUvarint(out, v.u); break;
    case Value::Kind::kInt: PutVarint(out, v.i); break;
    case Value::Kind::kTime:
      PutVarint(out, v.time.unix);
      // Expects 0 to 999999999. A negative count would turn into a huge unsigned one, which the
      // reader rejects.
      PutUvarint(out, static_cast<uint32_t>(v.time.nanos));
      PutVarint(out, v.time.offset);
      break;
    case Value::Kind::kRecord:
      PutUvarint(out, v.fields.size());
      for (const auto& [n, f] : v.fields) {
        PutBytes(out, n);
        Put(out, f);
      }
      break;
    case Value::Kind::kList:
      PutUvarint(out, v.items.size());
      for (const auto& i : v.items) Put(out, i);
      break;
    case Value::Kind::kMap:
      // Keys and values alternate in `items`, but the count written is that of pairs, so the
      // number of items has to be even.
      PutUvarint(out, v.items.size() / 2);
      for (const auto& i : v.items) Put(out, i);
      break;
    case Value::Kind::kTyped:
      PutBytes(out, v.bytes);
      // The reader expects one value after the name, so a null is written to keep it in step.
      if (v.items.empty()) {
        Put(out, Value());
      } else {
        Put(out, v.items.front());
      }
      break;
  }
}

// What a decoded record may hold in memory: a generous multiple of its encoded size (measured, a record of
// commit actions takes about six times its size, one of byte strings about its size), plus room for small
// records. A value takes far more memory than its smallest encoding (one byte for a null), so without the
// bound a record of many tiny values would take some two hundred times its size.
constexpr uint64_t kDecodeFactor = 8;
// 64 MiB. A record of 1000 bytes may therefore take up to 67108864 + 8000 bytes once decoded.
constexpr uint64_t kDecodeSlack = uint64_t{64} << 20;
// The standard library's std::string keeps texts up to this length inside the object itself.
constexpr size_t kInlineText = 15;

// Walks the bytes once, with a position and a memory budget shared by all levels of the recursion.
// It only views its input, which must outlive it. Lengths and counts are checked against the bytes
// left, and large memory is charged, before anything is allocated.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b), budget_(kDecodeSlack + kDecodeFactor * b.size()) {}

  // Accounts for `n` bytes of memory the decoded value takes; false once the bound is passed.
  bool Charge(uint64_t n) {
    // Comparing before subtracting keeps the unsigned budget from wrapping round to a huge value.
    if (n > budget_) return false;
    budget_ -= n;
    return true;
  }
  base::Result<void> ChargeOrFail(uint64_t n) {
    if (Charge(n)) return base::Ok();
    // The limit is worked out afresh because budget_ has shrunk by now and no longer tells the
    // original figure.
    return base::Fail("record of " + std::to_string(b_.size()) + " bytes would take more than " +
                      std::to_string(kDecodeSlack + kDecodeFactor * b_.size()) + " bytes decoded");
  }

  base::Result<Value> Read(int depth) {
    if (depth > kMaxDepth) return base::Fail("record nested too deeply");
    if (pos_ >= b_.size()) return Cut();
    Value v;
    const uint8_t kind = static_cast<uint8_t>(b_[pos_++]);
    // Checked before the cast, so that the switch below only sees kinds it handles.
    if (kind > static_cast<uint8_t>(Value::Kind::kTyped)) {
      return base::Fail("unknown value kind " + std::to_string(kind) + " at byte " + std::to_string(pos_ - 1));
    }
    v.kind = static_cast<Value::Kind>(kind);
    switch (v.kind) {
      case Value::Kind::kNull: break;
      case Value::Kind::kBytes: {
        auto s = Bytes();
        if (!s) return base::Fail(s.error());
        v.bytes = std::move(*s);
        break;
      }
      case Value::Kind::kBool:
        if (pos_ >= b_.size()) return Cut();
        // A nonzero byte counts as true, although the writer uses only 1.
        v.b = b_[pos_++] != 0;
        break;
      case Value::Kind::kUint: {
        auto u = Uvarint();
        if (!u) return base::Fail(u.error());
        v.u = *u;
        break;
      }
      case Value::Kind::kInt: {
        auto i = Varint();
        if (!i) return base::Fail(i.error());
        v.i = *i;
        break;
      }
      case Value::Kind::kTime: {
        auto s = Varint();
        if (!s) return base::Fail(s.error());
        auto n = Uvarint();
        if (!n) return base::Fail(n.error());
        auto o = Varint();
        if (!o) return base::Fail(o.error());
        // Nanoseconds stay under one second and the offset within a day, counted in seconds. The
        // test comes before the narrowing casts, which would otherwise turn a count of 4294967296
        // into a valid-looking 0.
        if (*n > 999999999 || *o < -86400 || *o > 86400) return base::Fail("malformed time value");
        v.time.unix = *s;
        v.time.nanos = static_cast<int32_t>(*n);
        v.time.offset = static_cast<int32_t>(*o);
        break;
      }
      case Value::Kind::kRecord: {
        auto n = Count();
        if (!n) return base::Fail(n.error());
        // Paid before the reserve, so a large count fails here and not in the allocator. The
        // sizeof does not evaluate its operand, so the empty vector is never indexed.
        if (auto ok = ChargeOrFail(*n * sizeof(v.fields[0])); !ok) return base::Fail(ok.error());
        v.fields.reserve(*n);
        for (uint64_t k = 0; k < *n; ++k) {
          auto name = Bytes();
          if (!name) return base::Fail(name.error());
          auto f = Read(depth + 1);
          if (!f) return f;
          v.fields.emplace_back(std::move(*name), std::move(*f));
        }
        break;
      }
      case Value::Kind::kList:
      case Value::Kind::kMap: {
        auto n = Count();
        if (!n) return base::Fail(n.error());
        // The count on the wire is of pairs: 3 pairs are read as 6 items, key first.
        const uint64_t items = v.kind == Value::Kind::kMap ? *n * 2 : *n;
        if (auto ok = ChargeOrFail(items * sizeof(Value)); !ok) return base::Fail(ok.error());
        v.items.reserve(items);
        for (uint64_t k = 0; k < items; ++k) {
          auto f = Read(depth + 1);
          if (!f) return f;
          v.items.push_back(std::move(*f));
        }
        break;
      }
      case Value::Kind::kTyped: {
        auto name = Bytes();
        if (!name) return base::Fail(name.error());
        v.bytes = std::move(*name);
        // The held value lives on the heap in `items`, so it is extra memory beyond its parent's
        // own size.
        if (auto ok = ChargeOrFail(sizeof(Value)); !ok) return base::Fail(ok.error());
        auto f = Read(depth + 1);
        if (!f) return f;
        v.items.push_back(std::move(*f));
        break;
      }
    }
    return v;
  }

  bool AtEnd() const { return pos_ == b_.size(); }

 private:
  static std::unexpected<base::Error> Cut() { return base::Fail("record cut short"); }

  base::Result<uint64_t> Uvarint() {
    uint64_t x = 0;
    // A 64-bit number takes at most ten bytes. The tenth, at shift 63, has room for a single bit,
    // so anything above 1 there is refused.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return Cut();
      const uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      if (shift == 63 && c > 1) return base::Fail("varint overflows 64 bits");
      x |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (c < 0x80) return x;
    }
    return base::Fail("varint overflows 64 bits");
  }
  base::Result<int64_t> Varint() {
    auto u = Uvarint();
    if (!u) return base::Fail(u.error());
    // Undoes the interleaving of PutVarint. The second part is 0 for an even number and all ones
    // for an odd one, so 3 gives 1 with its bits flipped, which is -2.
    return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  // A count of things that each take at least one byte: more than the bytes left means a cut record.
  base::Result<uint64_t> Count() {
    auto n = Uvarint();
    if (!n) return n;
    // The position never passes the end, so the subtraction cannot wrap.
    if (*n > b_.size() - pos_) return Cut();
    return n;
  }
  base::Result<std::string> Bytes() {
    auto n = Uvarint();
    if (!n) return base::Fail(n.error());
    if (*n > b_.size() - pos_) return Cut();
    // A short text fits inside the string object, which was already charged as part of its value
    // or field. A longer one needs its own block, with one more byte for the terminator.
    if (*n > kInlineText) {
      if (auto ok = ChargeOrFail(*n + 1); !ok) return base::Fail(ok.error());
    }
    std::string s(b_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }

  std::string_view b_;
  size_t pos_ = 0;
  uint64_t budget_;
};

// Opens every frame, so output that is not a frame is noticed at its first byte.
constexpr char kMagic = 'G';

}  // namespace

std::string EncodeValue(const Value& v) {
  std::string out;
  Put(out, v);
  return out;
}

base::Result<Value> DecodeValue(std::string_view bytes) {
  Reader r(bytes);
  // Parents pay for their children, so the outermost value, which has no parent, is charged here.
  if (auto ok = r.ChargeOrFail(sizeof(Value)); !ok) return base::Fail(ok.error());
  auto v = r.Read(0);
  if (!v) return v;
  // A well-formed value followed by more bytes is an error, since the input has to be exactly one
  // value.
  if (!r.AtEnd()) return base::Fail("trailing bytes after value");
  return v;
}

// A frame is the mark, the body's length as a varint, and the body. A record without fields has a
// body of two bytes, its kind and a zero count, so its frame takes four.
base::Result<void> Encoder::Encode(const Value& record) {
  const std::string body = EncodeValue(record);
  std::string frame(1, kMagic);
  PutUvarint(frame, body.size());
  out_.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  out_.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Flushed before the check, because a buffered stream may show a failed write only then.
  out_.flush();
  if (!out_) return base::Fail("write record: output failed");
  return base::Ok();
}

base::Result<bool> Decoder::Next(Value& record) {
  const int first = in_.get();
  // The end of input is normal only here, between two frames, where it gives false; inside a frame
  // it is an error. `record` is assigned only when a whole record was read.
  if (first == std::char_traits<char>::eof()) {
    if (in_.bad()) return base::Fail("read record: input failed");
    return false;
  }
  if (first != kMagic) return base::Fail("read record: not a record frame");
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    const int c = in_.get();
    if (c == std::char_traits<char>::eof()) return base::Fail("read record: record cut short");
    // Stops an eleventh length byte before the shift by 70 below, which is undefined for a 64-bit
    // number.
    if (shift > 63) return base::Fail("read record: malformed length");
    len |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (c < 0x80) break;
  }
  // Tested before the body is read, so an oversized length costs no memory.
  if (len > kMaxRecordBytes) return base::Fail("read record: record of " + std::to_string(len) + " bytes is too large");
  // Read in pieces, so that a length the input does not back up allocates no more than what arrived.
  std::string body;
  while (body.size() < len) {
    const size_t want = std::min<uint64_t>(len - body.size(), 1 << 20);
    const size_t have = body.size();
    body.resize(have + want);
    in_.read(body.data() + have, static_cast<std::streamsize>(want));
    if (static_cast<size_t>(in_.gcount()) != want) return base::Fail("read record: record cut short");
  }
  auto v = DecodeValue(body);
  if (!v) return base::Fail(base::Wrap(v.error(), "read record"));
  // DecodeValue accepts a value of any kind, but a frame has to hold a record at its top.
  if (v->kind != Value::Kind::kRecord) return base::Fail("read record: frame holds no record");
  record = std::move(*v);
  return true;
}

// ---- JSON ----

namespace {

void JSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // below. As unsigned it is copied through, which keeps UTF-8 text as it is.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void JSONValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kBytes: JSONString(out, v.bytes); break;
    case Value::Kind::kBool: out += v.b ? "true" : "false"; break;
    case Value::Kind::kUint: out += std::to_string(v.u); break;
    case Value::Kind::kInt: out += std::to_string(v.i); break;
    // The reader has no way to tell this from any other string, so the receiver must pass it to
    // ParseRFC3339.
    case Value::Kind::kTime: JSONString(out, FormatRFC3339(v.time)); break;
    case Value::Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      for (const auto& [n, f] : v.fields) {
        if (!first) out.push_back(',');
        first = false;
        JSONString(out, n);
        out.push_back(':');
        JSONValue(out, f);
      }
      out.push_back('}');
      break;
    }
    case Value::Kind::kList: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        JSONValue(out, v.items[i]);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      // Steps over pairs and stops before a key that has no value. The key's text is taken from
      // `bytes`, so keys have to be byte strings.
      for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
        if (i) out.push_back(',');
        JSONString(out, v.items[i].bytes);
        out.push_back(':');
        JSONValue(out, v.items[i + 1]);
      }
      out.push_back('}');
      break;
    }
    case Value::Kind::kTyped: {
      // Written as an object with two members, which reads back as a record with the fields "type"
      // and "value".
      out += "{\"type\":";
      JSONString(out, v.bytes);
      out += ",\"value\":";
      JSONValue(out, v.items.empty() ? Value() : v.items.front());
      out.push_back('}');
      break;
    }
  }
}

// Reads the text in one pass by recursive descent. The methods share pos_ and leave it just behind
// what they consumed, so their order of calls follows the grammar.
class JSONParser {
 public:
  explicit JSONParser(std::string_view s) : s_(s) {}

  base::Result<Value> Parse(int depth) {
    if (depth > kMaxDepth) return Err("nesting too deep");
    Skip();
    if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      // An object becomes a record and not a map. Duplicate keys are all kept in order, so Field
      // finds the first.
      Value v = Value::Record();
      Skip();
      // The empty object is settled before the loop. Inside the loop a key must follow each comma,
      // which refuses {"a":1,}.
      if (Peek('}')) return v;
      for (;;) {
        Skip();
        auto key = String();
        if (!key) return base::Fail(key.error());
        Skip();
        if (!Peek(':')) return Err("expected ':'");
        auto f = Parse(depth + 1);
        if (!f) return f;
        v.fields.emplace_back(std::move(*key), std::move(*f));
        Skip();
        if (Peek(',')) continue;
        if (Peek('}')) return v;
        return Err("expected ',' or '}'");
      }
    }
    if (c == '[') {
      ++pos_;
      Value v = Value::List();
      Skip();
      // Handled ahead of the loop for the same reason: in [1,] the bracket after the comma is no
      // value and fails.
      if (Peek(']')) return v;
      for (;;) {
        auto f = Parse(depth + 1);
        if (!f) return f;
        v.items.push_back(std::move(*f));
        Skip();
        if (Peek(',')) continue;
        if (Peek(']')) return v;
        return Err("expected ',' or ']'");
      }
    }
    if (c == '"') {
      auto s = String();
      if (!s) return base::Fail(s.error());
      return Value::Bytes(*s);
    }
    if (Word("true")) return Value::Bool(true);
    if (Word("false")) return Value::Bool(false);
    if (Word("null")) return Value();
    // Whatever is left must be a number; any other character gets its "invalid character" error
    // there.
    return Number();
  }

 private:
  std::unexpected<base::Error> Err(std::string_view what) const {
    return base::Fail("invalid JSON at offset " + std::to_string(pos_) + ": " + std::string(what));
  }
  void Skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Steps over the character when it matches, so a successful call must not be followed by another
  // step.
  bool Peek(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    // The substring is clipped at the end of the text, so a word cut short simply does not match.
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // Reads integers only. One without a sign becomes the unsigned kind and one with a minus the
  // signed kind, so a consumer has to accept either.
  base::Result<Value> Number() {
    const size_t start = pos_;
    bool neg = Peek('-');
    const size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return Err("invalid character");
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      return Err("number " + std::string(s_.substr(start, pos_ - start + 1)) + "... is not an integer");
    }
    uint64_t u = 0;
    for (size_t i = digits; i < pos_; ++i) {
      const uint64_t d = static_cast<uint64_t>(s_[i] - '0');
      // Tests whether the next digit still fits before multiplying. For 18446744073709551615, the
      // largest value, the last step just passes; with a final 6 the limit is one lower and it
      // fails.
      if (u > (std::numeric_limits<uint64_t>::max() - d) / 10) return Err("number out of range");
      u = u * 10 + d;
    }
    if (!neg) return Value::Uint(u);
    // A negative number may reach 2^63 in size, one more than a positive signed one. Negating
    // while still unsigned avoids a signed overflow for exactly that value.
    if (u > uint64_t{1} << 63) return Err("number out of range");
    return Value::Int(static_cast<int64_t>(0 - u));
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Moves on only when all four digits are valid. After a failure `out` may hold a partial number
  // and must not be used.
  bool Hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(s_[pos_ + static_cast<size_t>(i)]);
      if (h < 0) return false;
      out = out * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }
  // Encodes one code point in one to four bytes: 0x20ac becomes e2 82 ac. It does not check its
  // argument; String passes neither surrogates nor values above 0x10ffff.
  static void PutUTF8(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (r >> 18)));
      out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    }
  }
  base::Result<std::string> String() {
    if (!Peek('"')) return Err("expected string");
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      // JSON requires control characters to be escaped, so a raw line break inside a string is an
      // error.
      if (static_cast<unsigned char>(c) < 0x20) return Err("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t r;
          if (!Hex4(r)) return Err("invalid \\u escape");
          if (r >= 0xd800 && r < 0xdc00) {
            uint32_t lo;
            const size_t save = pos_;
            if (pos_ + 2 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && (pos_ += 2, Hex4(lo)) &&
                lo >= 0xdc00 && lo < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              pos_ = save;
              r = 0xfffd;
            }
          } else if (r >= 0xdc00 && r < 0xe000) {
            // A second half without a first one is replaced as well, since UTF-8 has no encoding
            // for it.
            r = 0xfffd;
          }
          PutUTF8(out, r);
          break;
        }
        default: return Err("invalid escape");
      }
    }
    return Err("unexpected end of JSON input");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string ToJSON(const Value& v) {
  std::string out;
  JSONValue(out, v);
  return out;
}

base::Result<Value> FromJSON(std::string_view text) { return JSONParser(text).Parse(0); }

}  // namespace repository_tools::gitbridge
