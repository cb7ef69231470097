/*
 * Turns passwords into base32 text and back with AES-256-CBC. Encrypt pads, enciphers and encodes;
 * Decrypt undoes the steps in reverse order, and both go through Crypt, which differs only in
 * direction. The IV is not part of the text: both directions take it from FixedIV, which computes
 * it once.
 */
#include "qvss/services/shadow.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>

#include "qv/sprintf.h"

namespace services {

namespace {

// The position of a character is its 5-bit value: A to Z are 0 to 25, 2 to 7 are 26 to 31.
// Base32Decode computes the same mapping by arithmetic, so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The IV of every shadowed value: the first 16 bytes of the SHA-256 digest
// of this 20-byte phrase. Changing it makes every stored value unreadable.
constexpr char kIVPhrase[] = "qvss shadow iv 1.0!!";
static_assert(sizeof(kIVPhrase) - 1 == 20, "the IV phrase is 20 bytes");

const std::array<unsigned char, 16>& FixedIV() {
  static const std::array<unsigned char, 16> iv = [] {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kIVPhrase), sizeof(kIVPhrase) - 1, d);
    std::array<unsigned char, 16> out{};
    std::memcpy(out.data(), d, out.size());
    return out;
  }();
  return iv;
}

const qv::Status ErrEmptyShadowKey = qv::NewError("shadow key is empty: configure shadow.Key or shadow.DefaultKey");
const qv::Status ErrDifferentKeys = qv::NewError("decrypt failed, perhaps you are using different keys to encrypt and decrypt");

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC over whole blocks (the padding is ours, not the library's).
qv::Result<std::string> Crypt(bool encrypt, const std::string& key, std::string_view in) {
  if (key.empty()) return ErrEmptyShadowKey;
  unsigned char k[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, FixedIV().data(), encrypt ? 1 : 0) != 1) {
    return qv::NewError("cipher initialisation failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    return qv::NewError("cipher failed");
  }
  out.resize(static_cast<size_t>(n + m));
  OPENSSL_cleanse(k, sizeof k);
  return out;
}

}  // namespace

std::string Base32Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole symbols: 16 bytes are 128 bits, which take 26 symbols.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // Old bits fall off the top of the buffer, which is harmless: at most 4 bits are pending
    // before a byte is added, so only the lowest 12 matter.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are filled up with zeros on the right. "f" is 01100110: 01100 gives M, and the
  // remaining 110 becomes 11000, which gives Y.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

qv::Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  size_t symbols = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Skipped line ends still count in the offset of an error message, but not in symbols.
    if (c == '\r' || c == '\n') continue;
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    if (v < 0) return qv::NewError(qv::Sprintf("illegal base32 data at input byte %d", static_cast<int64_t>(i)));
    ++symbols;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  // Unpadded groups end after 2, 4, 5 or 7 symbols.
  size_t rest = symbols % 8;
  // No whole number of bytes encodes to these lengths: one symbol holds 5 bits, too few for a
  // byte, and a third or sixth symbol adds no further byte.
  if (rest == 1 || rest == 3 || rest == 6) {
    return qv::NewError(qv::Sprintf("illegal base32 data at input byte %d", static_cast<int64_t>(text.size())));
  }
  return out;
}

qv::Result<std::string> Intelligencer::Encrypt(const qv::Context&, const qvss::KeyText& kt) {
  const std::string& pw = kt.GetText();
  // The padding is 1 to 16 bytes, each holding the count. Nine bytes get seven times 7; an empty
  // password or one of 16 bytes gets a whole block of 16s, so there is always a last byte to read
  // the count from.
  size_t p = 16 - pw.size() % 16;
  std::string padded = pw;
  padded.append(p, static_cast<char>(p));
  auto sealed = Crypt(true, kt.GetKey(), padded);
  // Wiped before the result is examined, so that the error path is covered too.
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!sealed.ok()) return sealed.status();
  return Base32Encode(*sealed);
}

qv::Result<std::string> Intelligencer::Decrypt(const qv::Context&, const qvss::KeyText& kt) {
  QV_ASSIGN_OR_RETURN(std::string sealed, Base32Decode(kt.GetText()));
  // Whole blocks are what Crypt requires, and the refusal of empty input is what allows
  // plain.back() below.
  if (sealed.empty() || sealed.size() % 16 != 0) {
    return qv::NewError(qv::Sprintf("shadowed text decodes to %d bytes, not a positive multiple of 16",
                                    static_cast<int64_t>(sealed.size())));
  }
  QV_ASSIGN_OR_RETURN(std::string plain, Crypt(false, kt.GetKey(), sealed));
  size_t n = static_cast<unsigned char>(plain.back());
  if (n > plain.size()) return ErrDifferentKeys;
  plain.resize(plain.size() - n);
  return plain;
}

}  // namespace services
