#pragma once

#include <filesystem>
#include <optional>
#include <string>

typedef struct x509_st X509;

namespace kivo {

// A certificate's SHA-256 over its DER form, as upper-case hexadecimal pairs joined by ':',
// the form the server prints and the application shows for a chosen certificate file.
std::string sha256Fingerprint(X509* certificate);
// The fingerprint of the first certificate in a PEM file; none when it holds none.
std::optional<std::string> certificateFileFingerprint(const std::filesystem::path& file);

}  // namespace kivo
