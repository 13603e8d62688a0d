// Writes the labels that the test sync service shares with the client, as one JSON object, from
// the header the client is compiled with, so that the two cannot drift apart.
//
//   kivo_sync_protocol_labels <output file>
#include <cstdio>
#include <string>
#include <string_view>

#include "crypto/protocol_labels.h"

namespace {

// The labels are printable ASCII (the header checks it), so only quotes and backslashes need
// escaping.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 64;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "{\"request\":%s,\"recovery\":%s,\"accountProof\":%s}\n",
               quoted(kivo::ProtocolLabels::request).c_str(),
               quoted(kivo::ProtocolLabels::recovery).c_str(),
               quoted(kivo::ProtocolLabels::accountProof).c_str());
  bool failed = std::ferror(out) != 0;
  failed |= std::fclose(out) != 0;
  if (failed) std::perror(argv[1]);
  return failed ? 1 : 0;
}
