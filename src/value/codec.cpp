// base64, percent-encoding and random UUIDs.

#include "value/codec.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

namespace tolvan {

namespace {

// Both alphabets share indices 0 to 61 and differ only at 62 and 63, the split that sextet
// mirrors.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each three bytes into a 24-bit number and emits four 6-bit indices from the top down; the
// reserve is the padded length, e.g. 5 bytes gives (7 / 3) * 4 = 8.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One or two bytes remain: two or three characters are emitted. E.g. the single byte 0x4D makes
  // n = 0x4D0000, indices 19 and 16, "TQ" plus "==" when padding.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Maps a character to its 6-bit value, or -1 for anything else, including '=' and the other
// alphabet's two symbols.
int sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded base64 text in one alphabet.
std::optional<std::string> decode(std::string_view text, bool url) {
  // A single leftover character carries only 6 bits, less than a byte, so no encoding ends that
  // way; remainders 2 and 3 give one and two trailing bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  // `bits` stays below 8 after each step, so only the low bits + 8 bits of acc are read; high bits
  // shifted out of the unsigned accumulator do no harm. Leftover bits short of a byte at the end
  // are not output.
  for (char c : text) {
    const int v = sextet(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Tries OpenSSL first; the getrandom loop resumes after partial reads and EINTR and throws on any
// other failure.
void random_bytes(unsigned char* buf, std::size_t n) {
  // OpenSSL keeps a per-thread generator seeded from the system's entropy.
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes available");
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStd, true);
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Padded text must be a whole number of 4-character groups; up to two '=' are removed, then the
  // remainder must be 2 or 3, e.g. "TQ==" becomes "TQ".
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 < 2) return std::nullopt;  // "====" or "A==="
  }
  return decode(text, false);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrl, false);
}

// No padding is accepted here: '=' fails in sextet.
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, true);
}

// Letters, digits and "_.-~" pass through; every other byte, including space and bytes from 0x80
// up, becomes %XX in upper case, e.g. space gives "%20". The reserve is only a lower bound.
std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string random_uuid() {
  // Drawn from a per-thread reserve of generator output: one generator call per 32 UUIDs
  // instead of one each, since every request takes one (its correlation ID).
  thread_local std::array<unsigned char, 512> reserve;
  // Starting at the full size makes the first call on each thread fill the reserve.
  thread_local std::size_t used = reserve.size();
  std::array<unsigned char, 16> b{};
  // 512 is 32 blocks of 16, so `used` lands exactly on the size when the reserve runs out.
  if (used == reserve.size()) {
    random_bytes(reserve.data(), reserve.size());
    used = 0;
  }
  std::memcpy(b.data(), reserve.data() + used, b.size());
  std::memset(reserve.data() + used, 0, b.size());  // handed out once only
  used += b.size();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

}  // namespace tolvan
