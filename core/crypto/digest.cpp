/*
 * Computes SHA-256, HMAC-SHA-256 and MD5 with OpenSSL and returns raw bytes, which hexDigest can
 * turn into text. The one-shot sha256 and the streaming Sha256 share one fetched method but not
 * their contexts: sha256 reuses one context per thread, while each Sha256 object owns its own. The
 * HMAC functions fetch their algorithm at each call and build on neither. A failure in the library
 * is thrown, so a returned digest is a finished one.
 */
#include "crypto/digest.h"

#include <openssl/core_names.h>

#include <memory>
#include <new>

#include "crypto/crypto_error.h"
#include "foundation/crypto_library.h"

namespace kivo {

namespace {

// Given no fetched method, OpenSSL 3 looks SHA-256's implementation up again at each digest,
// under a lock every thread takes. It is fetched once and kept for the life of the process.
EVP_MD* sha256Method() {
  // C++ runs this initialiser once even when several threads arrive together, and the others wait
  // for it. If the fetch throws, the static stays unset and the next call tries again.
  static EVP_MD* const method = [] {
    EVP_MD* fetched = CryptoLibrary::get().EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (fetched == nullptr) throw CryptoError::from(CryptoError::Fault::cipherFailure);
    return fetched;
  }();
  return method;
}

// A context made and freed at each digest takes and drops a reference on that one shared
// method, and on a busy server's threads those counts contend more than the hash of a token
// costs; each thread keeps one context for its short digests instead.
class ThreadDigestContext {
 public:
  ThreadDigestContext() : context_(CryptoLibrary::get().EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
  }
  ~ThreadDigestContext() { CryptoLibrary::get().EVP_MD_CTX_free(context_); }
  ThreadDigestContext(const ThreadDigestContext&) = delete;
  ThreadDigestContext& operator=(const ThreadDigestContext&) = delete;
  // The pointer is mutable even from a const object, which is why sha256 can hold its context as
  // const and still hash with it.
  EVP_MD_CTX* get() const { return context_; }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

std::string sha256(std::string_view bytes) {
  const CryptoLibrary& crypto = CryptoLibrary::get();
  // Made at a thread's first digest and freed when that thread ends, so no lock is needed around
  // its use.
  thread_local const ThreadDigestContext context;
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int length = 0;
  // The init call starts the kept context afresh, so nothing from this thread's previous digest,
  // finished or failed, reaches this one.
  if (crypto.EVP_DigestInit_ex(context.get(), sha256Method(), nullptr) != 1 ||
      crypto.EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      crypto.EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()),
                                &length) != 1 ||
      length != out.size())
    throw CryptoError::from(CryptoError::Fault::cipherFailure);
  return out;
}

std::string hexDigest(std::string_view digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  // The byte must be unsigned: as a signed char, 0xa7 would be negative and index outside the
  // table. Here 0xa7 gives 10 and then 7, written "a7".
  for (unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  const CryptoLibrary& crypto = CryptoLibrary::get();
  std::unique_ptr<EVP_MAC, decltype(&::EVP_MAC_free)> mac(
      crypto.EVP_MAC_fetch(nullptr, "HMAC", nullptr), crypto.EVP_MAC_free);
  if (!mac) throw CryptoError::from(CryptoError::Fault::cipherFailure);
  std::unique_ptr<EVP_MAC_CTX, decltype(&::EVP_MAC_CTX_free)> context(
      crypto.EVP_MAC_CTX_new(mac.get()), crypto.EVP_MAC_CTX_free);
  if (!context) throw std::bad_alloc();
  // The parameter list holds a pointer to this array, not a copy, so it has to stay alive until
  // EVP_MAC_init has read it. The size 0 passed with it tells OpenSSL to measure the string
  // itself.
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      crypto.OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      crypto.OSSL_PARAM_construct_end()};
  std::string code(SHA256_DIGEST_LENGTH, '\0');
  std::size_t length = 0;
  if (crypto.EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.data()),
                          key.size(), params) != 1 ||
      crypto.EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) != 1 ||
      crypto.EVP_MAC_final(context.get(), reinterpret_cast<unsigned char*>(code.data()), &length,
                           code.size()) != 1 ||
      length != code.size()) {
    throw CryptoError::from(CryptoError::Fault::cipherFailure);
  }
  return code;
}

bool hmacSha256Matches(std::string_view key, std::string_view message, std::string_view code) {
  std::string expected = hmacSha256(key, message);
  // The sizes are compared first because constantTimeEqual is given one length for both buffers. A
  // 31-byte code is refused here without reading its bytes.
  return code.size() == expected.size() &&
         constantTimeEqual(expected.data(), code.data(), code.size());
}

// crypto_ is declared before context_ in the class, so it is already set when the second
// initialiser uses it. Swapping the two members would break this.
Sha256::Sha256() : crypto_(&CryptoLibrary::get()), context_(crypto_->EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
  if (crypto_->EVP_DigestInit_ex(context_, sha256Method(), nullptr) != 1) {
    crypto_->EVP_MD_CTX_free(context_);
    throw CryptoError::from(CryptoError::Fault::cipherFailure);
  }
}

Sha256::~Sha256() { crypto_->EVP_MD_CTX_free(context_); }

// Pieces are hashed in the order they are fed and their boundaries do not matter: "ab" then "c"
// gives the digest of "abc".
void Sha256::update(std::string_view bytes) {
  if (crypto_->EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1)
    throw CryptoError::from(CryptoError::Fault::cipherFailure);
}

// Finalising ends a context, so a copy is finalised and context_ stays open for more updates.
// Before the first update, the result is the SHA-256 of empty input.
std::string Sha256::digest() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> copy(crypto_->EVP_MD_CTX_new(),
                                                                 crypto_->EVP_MD_CTX_free);
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int length = 0;
  if (!copy || crypto_->EVP_MD_CTX_copy_ex(copy.get(), context_) != 1 ||
      crypto_->EVP_DigestFinal_ex(copy.get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &length) != 1)
    throw CryptoError::from(CryptoError::Fault::cipherFailure);
  return out;
}

std::string sha256Hex(std::string_view text) { return hexDigest(sha256(text)); }

std::string md5(std::string_view bytes) {
  // Starts with room for the longest digest OpenSSL can produce; length then cuts it down to the
  // 16 bytes of an MD5.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  const CryptoLibrary& crypto = CryptoLibrary::get();
  if (crypto.EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()),
                        &length, crypto.EVP_md5(), nullptr) != 1)
    throw CryptoError::from(CryptoError::Fault::cipherFailure);
  out.resize(length);
  return out;
}

}  // namespace kivo
