// Writes the labels that the test sync service shares with the client, as one JSON object, from
// the header the client is compiled with, and the service's limits from the table the server is
// compiled with, so that none of them can drift apart.
//
//   kivo_sync_protocol_labels <output file>
#include <cstdio>
#include <string>
#include <string_view>

#include "crypto/protocol_labels.h"
#include "syncwire/sync_service_limits.h"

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
  using Limits = kivo::SyncServiceLimits;
  std::fprintf(out, "{\"request\":%s,\"recovery\":%s,\"accountProof\":%s,\"limits\":{",
               quoted(kivo::ProtocolLabels::request).c_str(),
               quoted(kivo::ProtocolLabels::recovery).c_str(),
               quoted(kivo::ProtocolLabels::accountProof).c_str());
  std::fprintf(out,
               "\"flowMilliseconds\":%lld,\"refreshGraceMilliseconds\":%lld,"
               "\"maxClockSkewMilliseconds\":%lld,\"transferMilliseconds\":%lld,"
               "\"maxOpenTransfers\":%zu,\"maxOpenTransfersPerDevice\":%zu,\"maxDevices\":%lld,"
               "\"maxMutations\":%zu,"
               "\"maxServiceBody\":%zu,\"maxAuthBody\":%zu,\"oldestAppProtocol\":%lld,"
               "\"outdatedAppRetryAfterSeconds\":%d}}\n",
               static_cast<long long>(Limits::flowMilliseconds),
               static_cast<long long>(Limits::refreshGraceMilliseconds),
               static_cast<long long>(Limits::maxClockSkewMilliseconds),
               static_cast<long long>(Limits::transferMilliseconds), Limits::maxOpenTransfers,
               Limits::maxOpenTransfersPerDevice,
               static_cast<long long>(Limits::maxDevices), Limits::maxMutations,
               Limits::maxServiceBody, Limits::maxAuthBody,
               static_cast<long long>(Limits::oldestAppProtocol),
               Limits::outdatedAppRetryAfterSeconds);
  bool failed = std::ferror(out) != 0;
  failed |= std::fclose(out) != 0;
  if (failed) std::perror(argv[1]);
  return failed ? 1 : 0;
}
