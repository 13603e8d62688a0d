#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace kivo {

struct CryptoLibrary;

// The 32 raw bytes of the SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);

// Raw digest bytes as lower-case hexadecimal, two digits per byte, no separators.
std::string hexDigest(std::string_view digest);

// hexDigest of the SHA-256 of the text's UTF-8 bytes: 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

// The 16 raw bytes of the MD5 of `bytes`. Only for matching content that others name by its
// MD5 (Evernote resources); never for anything that must resist forgery.
std::string md5(std::string_view bytes);

// The 32 raw bytes of HMAC-SHA-256 of `message` under `key`.
std::string hmacSha256(std::string_view key, std::string_view message);
// Whether `code` is HMAC-SHA-256 of `message` under `key`, compared in constant time.
bool hmacSha256Matches(std::string_view key, std::string_view message, std::string_view code);

// A SHA-256 fed in pieces, for content streamed through in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 32 raw bytes of everything fed so far; feeding may go on afterwards.
  std::string digest() const;

 private:
  const CryptoLibrary* crypto_;
  EVP_MD_CTX* context_;
};

}  // namespace kivo
