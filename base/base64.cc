/*
 * Converts bytes to base64 text and back, in the standard and the URL-safe alphabet. Both encoders
 * run one routine and differ only in alphabet and padding. The strict standard decoder has its own
 * loop, because it reports the offset at which the input went wrong. The two lenient decoders
 * strip the padding first and then share a loop that reports failure only as an empty optional.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Covers the standard alphabet only: '-' and '_' give -1 here, so `DecodeUnpadded` maps them
// before it calls this.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters with padding.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // The step through unsigned char matters: a negative char would sign-extend and overwrite the
  // neighbouring bytes in `v`.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" gives 0x666F6F, which splits into the sextets 25, 38, 61 and 47, hence "Zm9v".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes `text` of one alphabet without padding; the bits of an incomplete last byte are dropped.
std::optional<std::string> DecodeUnpadded(std::string_view text, bool url) {
  // One leftover character carries 6 bits, too few for a byte; two or three leftovers give one or
  // two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // In URL mode '+' and '/' are refused here, since `DecodeChar` would accept them.
    int v = url ? (c == '-' ? 62 : c == '_' ? 63 : (c == '+' || c == '/') ? -1 : DecodeChar(c)) : DecodeChar(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // `bits` counts the unread low bits of `acc`; older bits shift out of the top unharmed. After
    // "YQ" there are 12 bits, and 1552 >> 4 is 97, 'a'.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

Error Illegal(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kAlphabet, /*pad=*/true); }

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
    // An input that stops in mid-group is reported at that group's start, so "Zm9" fails at byte
    // 0.
    if (n == 0 && pad == 0) quad_start = i;
    if (c == '=') {
      // Padding only completes a group of two or three sextets.
      if (n < 2 || n + pad >= 4) return Fail(Illegal(i));
      ++pad;
      if (n + pad == 4) {
        // Two sextets are 12 bits with 4 spare at the bottom; three are 18 bits with 2 spare.
        if (n == 2) out += static_cast<char>(acc >> 4 & 0xFF);
        if (n == 3) {
          out += static_cast<char>(acc >> 10 & 0xFF);
          out += static_cast<char>(acc >> 2 & 0xFF);
        }
        n = 4;  // nothing may follow the padding
      }
      continue;
    }
    // `n` is 4 here only after completed padding, because a full group without padding resets it
    // to 0.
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

std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, /*pad=*/false); }

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return DecodeUnpadded(text, /*url=*/true);
}

std::optional<std::string> Base64DecodeAnyForm(std::string_view text) {
  std::string packed;
  packed.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') packed += c;
  }
  std::string_view body = packed;
  size_t pad = 0;
  while (!body.empty() && body.back() == '=') {
    body.remove_suffix(1);
    ++pad;
  }
  // Padding is optional, but when present it completes the last group.
  if (pad > 0 && (pad > 2 || (body.size() + pad) % 4 != 0)) return std::nullopt;
  // A single '-' or '_' selects the URL alphabet for the whole text, so the mix "+_" is rejected.
  const bool url = body.find_first_of("-_") != std::string_view::npos;
  return DecodeUnpadded(body, url);
}

}  // namespace base
