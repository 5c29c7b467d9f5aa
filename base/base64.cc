#include "base/base64.h"

#include <cstdint>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;       // sextets in `acc`
  int pad = 0;     // "=" seen
  size_t quad_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (n == 0 && pad == 0) quad_start = i;
    if (c == '=') {
      // Padding only completes a group of two or three sextets.
      if (n < 2 || n + pad >= 4) return Fail(Illegal(i));
      ++pad;
      if (n + pad == 4) {
        if (n == 2) out += static_cast<char>(acc >> 4 & 0xFF);
        if (n == 3) {
          out += static_cast<char>(acc >> 10 & 0xFF);
          out += static_cast<char>(acc >> 2 & 0xFF);
        }
        n = 4;  // nothing may follow the padding
      }
      continue;
    }
    if (pad > 0 || n == 4) return Fail(Illegal(i));
    int d = DecodeChar(c);
    if (d < 0) return Fail(Illegal(i));
    acc = acc << 6 | static_cast<uint32_t>(d);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (pad > 0 && n != 4) return Fail(Illegal(text.size()));
  if (pad == 0 && n != 0) return Fail(Illegal(quad_start));
  return out;
}

}  // namespace base
