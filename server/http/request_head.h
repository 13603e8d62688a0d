#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// What the head of one request may hold; a head past them is refused before the next byte.
struct HeadLimits {
  std::size_t line = 8192;
  std::size_t fields = 100;
  std::size_t head = 32768;
};

// A head read strictly: the request line, the fields as sent, and what the body is.
struct RequestHead {
  std::string method;
  std::string target;
  // 0 for HTTP/1.0, 1 for HTTP/1.1.
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::size_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;

  // The first field of that name, compared without regard to case.
  std::optional<std::string_view> field(std::string_view name) const;
};

// Why a head is refused: the status and the error code of the answer.
struct HeadRefusal {
  int status;
  std::string code;
};

// Reads `head`, the bytes up to and including the empty line. Refuses (400) a line not ended by
// CRLF, a control character or NUL, a field folded over lines, whitespace before a field's
// colon, a second or unreadable Content-Length, a Transfer-Encoding other than chunked, no Host
// or two; and (431) a line, a count of fields or a head over `limits`.
struct HeadReading {
  std::optional<RequestHead> head;
  std::optional<HeadRefusal> refusal;
};
HeadReading readRequestHead(std::string_view head, const HeadLimits& limits);
// Where the scan of a head not yet ended stands: each read is scanned once, never what came
// before it, so that a head sent a byte at a time costs no more than one sent at once.
struct HeadScan {
  // The bytes of the head looked at so far, and where the line they end in begins.
  std::size_t scanned = 0;
  std::size_t lineStart = 0;
};
// What refuses a head before its end has come: a line end without CR, a line or the head over
// `limits`. `partial` is what came of it so far, the bytes `scan` looked at before among them
// unchanged; `scan` moves on to its end.
std::optional<HeadRefusal> refuseUnfinishedHead(std::string_view partial, const HeadLimits& limits,
                                               HeadScan& scan);

}  // namespace kivo
