/*
 * Sends one HTTPS request per call through libcurl and turns the way it ended into a response or
 * an exception. perform counts itself in running_, borrows a multi handle with its cached
 * connections and points libcurl's callbacks at a Transfer on its own stack. The callbacks parse
 * the head, enforce the size limit, move file data and record why they stopped libcurl. perform
 * reads those records before libcurl's result code, which names only a general failure for them.
 * invalidateAndCancel raises the stop first and then waits for running_ to reach zero; mutex_
 * guards that count and the idle handles.
 */
#include "http/https_client.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/curl_library.h"
#include "foundation/http_head.h"

namespace kivo {

HttpsError HttpsError::failed(std::string_view reason) {
  return {Kind::failed, "The connection failed (" + std::string(reason) + ").", 0};
}

HttpsError HttpsError::untrustedCertificate(std::string_view reason) {
  return {Kind::untrustedCertificate,
          "The server's certificate is not trusted (" + std::string(reason) + ").", 0};
}

HttpsError HttpsError::answerLost() {
  return {Kind::answerLost, "The connection closed before the server's answer.", 0};
}

HttpsError HttpsError::timedOut() {
  return {Kind::timedOut, "The server did not answer in time.", 0};
}

// The one kind with a byte count; the other factories pass 0.
HttpsError HttpsError::responseTooLarge(std::size_t bodyBytesRead) {
  return {Kind::responseTooLarge, "The server's answer is too large.", bodyBytesRead};
}

namespace {

// Removes a trailing "\r\n" as well as a lone "\n", so the blank line that ends a head becomes
// empty, which is what onHeaderLine tests for.
std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  Transfer(const HttpsRequest& request, std::stop_token caller, std::stop_token client)
      : limit(request.maxResponseBytes),
        downloadFd(request.downloadFd),
        uploadFd(request.uploadFd),
        uploadBytes(request.uploadBytes),
        sendOnce(request.sendOnce),
        caller(std::move(caller)),
        client(std::move(client)) {}

  const std::size_t limit;
  const int downloadFd;
  const int uploadFd;
  const std::uint64_t uploadBytes;
  const bool sendOnce;
  int attempts = 0;
  // Sets a refused repeat apart from a stop by the progress callback: libcurl reports both with
  // the same result code.
  bool repeatRefused = false;
  // Also the file offset of the next read, counted from the start of the file.
  std::uint64_t uploaded = 0;
  std::optional<int> fileError;  // errno of a failed read or write of the request's files
  const std::stop_token caller;
  const std::stop_token client;
  HttpsResponse response;
  bool inHead = false;
  // Set by the blank line after a final head. Header lines that come later are trailers and leave
  // the response unchanged.
  bool headEnded = false;
  // Stays empty when the head announces no length or one that does not parse; the limit is then
  // enforced only as body bytes arrive.
  std::optional<std::int64_t> contentLength;
  std::optional<std::size_t> refusedAt;  // body bytes taken when the size refused it

  // Either side can end the transfer: the token of this one call or the client's own, which
  // invalidateAndCancel raises.
  bool stopRequested() const { return caller.stop_requested() || client.stop_requested(); }

  // Returns the number of bytes taken, and a number other than raw.size() makes libcurl fail the
  // transfer. Lines it cannot use are therefore reported as taken, and only an announced length
  // over the limit returns 0.
  std::size_t onHeaderLine(std::string_view raw) {
    if (headEnded) return raw.size();  // trailers
    const std::string_view line = withoutLineEnd(raw);
    if (line.starts_with("HTTP/")) {
      // A new head: informational ones (1xx) come before the real one.
      response.status = 0;
      response.headers.clear();
      contentLength.reset();
      inHead = true;
      response.status = statusOfStatusLine(line);
      return raw.size();
    }
    if (line.empty()) {
      // With a 103 head followed by a 200 head, the first blank line leaves headEnded false
      // because 103 is below 200. The next status line then clears the 103 head's fields and
      // starts over.
      if (inHead && response.status >= 200) {
        headEnded = true;
        if (contentLength && *contentLength > static_cast<std::int64_t>(limit) &&
            !failedDownload()) {
          refusedAt = 0;
          return 0;  // before any body byte
        }
        // A missing length reserves nothing. The clamp matters for a failed download, which passes
        // the check above with any length: 5000 announced under a limit of 1000 reserves 1000.
        response.body.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(
            contentLength.value_or(0), 0, static_cast<std::int64_t>(limit))));
      }
      inHead = false;
      return raw.size();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return raw.size();
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (headerNameEquals(name, "content-length")) {
      // Trimmed on a second view, because the value stored below keeps its trailing white space.
      std::string_view digits = value;
      while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
        digits.remove_suffix(1);
      // A length that does not parse is no error; the field is still stored.
      if (const auto length = contentLengthOf(digits)) contentLength = *length;
    }
    response.headers.emplace_back(std::string(name), std::string(value));
    return raw.size();
  }

  std::size_t onBody(std::string_view chunk) {
    if (downloadFd >= 0) return onFileBody(chunk);
    // Written as a subtraction because a sum could overflow; the body never exceeds the limit, so
    // the difference cannot wrap. With a limit of 1000 and 900 bytes held, a chunk of 100 fits and
    // one of 101 is dropped whole.
    if (chunk.size() > limit - response.body.size()) {
      refusedAt = limit;  // the next byte would be the first past the limit
      return 0;
    }
    response.body.append(chunk);
    return chunk.size();
  }

  // A download answered with a failure status: its body is no part of the file, and only the
  // status is kept.
  bool failedDownload() const noexcept {
    return downloadFd >= 0 && (response.status < 200 || response.status > 299);
  }

  std::size_t onFileBody(std::string_view chunk) {
    // The chunk is reported as taken so that the transfer runs to its normal end and the status
    // can be returned.
    if (failedDownload()) return chunk.size();
    // Checked before the write, so no byte past the limit reaches the file.
    if (chunk.size() > limit - response.downloadedBytes) {
      refusedAt = limit;
      return 0;
    }
    std::size_t written = 0;
    while (written < chunk.size()) {
      // A write may take only part of the chunk; the loop goes on from there, and an interrupted
      // call is repeated.
      const ssize_t n = ::write(downloadFd, chunk.data() + written, chunk.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A result of 0 sets no errno, so EIO stands for it. onRead does the same for a file that
        // ends early.
        fileError = n < 0 ? errno : EIO;
        return 0;
      }
      written += static_cast<std::size_t>(n);
    }
    response.downloadedBytes += chunk.size();
    return chunk.size();
  }

  std::size_t onRead(char* buffer, std::size_t capacity) {
    // Bytes past uploadBytes are not sent even if the file is longer. Once nothing is left, the 0
    // returned below tells libcurl that the body is complete.
    const std::uint64_t left = uploadBytes - uploaded;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
    if (wanted == 0) return 0;
    for (;;) {
      // Reads at its own offset, so the descriptor's position neither matters nor moves. A short
      // read is enough, since libcurl asks again for the rest.
      const ssize_t n = ::pread(uploadFd, buffer, wanted, static_cast<off_t>(uploaded));
      if (n < 0 && errno == EINTR) continue;
      // A file that ends early would leave the server waiting for the announced length.
      if (n <= 0) {
        fileError = n < 0 ? errno : EIO;
        return CURL_READFUNC_ABORT;
      }
      uploaded += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }
};

// The pointer set as the callback's user data is perform's Transfer. libcurl's data has no
// terminating zero, so its length must come from size and count.
std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->onHeaderLine(std::string_view(data, size * count));
}

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->onBody(std::string_view(data, size * count));
}

std::size_t readCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->onRead(buffer, size * count);
}

// Called before each time libcurl sends the request, its own repeats included.
int prerequestCallback(void* user, char*, char*, int, int) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  // The count rises first, so the first sending passes whatever sendOnce says, and the second is
  // refused before the request goes out again.
  if (++transfer.attempts > 1 && transfer.sendOnce) {
    transfer.repeatRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// A result other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopRequested() ? 1 : 0;
}

// Compares only the text before the first colon; a line without a colon matches no name.
bool hasHeader(const std::vector<std::string>& lines, std::string_view name) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    const std::size_t colon = line.find(':');
    return colon != std::string::npos &&
           headerNameEquals(std::string_view(line).substr(0, colon), name);
  });
}

}  // namespace

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (headerNameEquals(field, name)) return value;
  return std::nullopt;
}

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

// Neither stops nor waits for transfers. perform uses the client's members until its last step, so
// calls on other threads must have ended first, for example through invalidateAndCancel.
HttpsClient::~HttpsClient() = default;

void HttpsClient::invalidateAndCancel() {
  // Raised before the lock is taken: running transfers see it through their token, and a perform
  // that gets the lock later throws instead of starting.
  invalidated_.request_stop();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
  // Cleared only after the wait, because a call that finished before the stop was raised may have
  // put its handle back. From here on keepConnections stores nothing more.
  idleConnections_.clear();
}

// Moves the handle out of the list, so two calls at once cannot hold the same one. The most
// recently returned handle goes first, and a new one is created outside the lock.
CurlMulti HttpsClient::takeConnections() {
  {
    std::lock_guard lock(mutex_);
    if (!idleConnections_.empty()) {
      CurlMulti multi = std::move(idleConnections_.back());
      idleConnections_.pop_back();
      return multi;
    }
  }
  CurlMulti multi(CurlLibrary::get().multi_init());
  if (!multi) throw std::bad_alloc();
  return multi;
}

// A handle that finds four others waiting, or an invalidated client, is not stored and goes away
// with the parameter.
void HttpsClient::keepConnections(CurlMulti multi) {
  std::lock_guard lock(mutex_);
  if (!invalidated_.stop_requested() && idleConnections_.size() < kIdleConnections)
    idleConnections_.push_back(std::move(multi));
}

HttpsResponse HttpsClient::perform(const HttpsRequest& request, std::stop_token stop) {
  if (request.method != "GET" && request.method != "POST" && request.method != "PUT")
    throw std::invalid_argument("HttpsClient sends GET, POST and PUT only");
  // Compares two conditions, so both a PUT without a file and a GET or POST with one are refused.
  if ((request.method == "PUT") != (request.uploadFd >= 0))
    throw std::invalid_argument("a PUT, and only a PUT, sends a file");
  {
    // The test and the count share one lock. Either this call sees the stop, or
    // invalidateAndCancel sees it counted and waits for it.
    std::lock_guard lock(mutex_);
    if (invalidated_.stop_requested()) throw Cancelled();
    ++running_;
  }
  // Lowers the count on each way out, exceptions included. It is declared before the handles, so
  // they are destroyed first and a waiting invalidateAndCancel returns only after this call has
  // let go of them.
  struct Running {
    HttpsClient& client;
    ~Running() {
      std::lock_guard lock(client.mutex_);
      if (--client.running_ == 0) client.idle_.notify_all();
    }
  } running{*this};

  const CurlLibrary& curl = CurlLibrary::get();
  CurlMulti multi = takeConnections();
  CurlEasy easy(curl.easy_init());
  if (!easy) throw std::bad_alloc();
  Transfer transfer(request, stop, invalidated_.get_token());

  CurlList headers, connectTo;
  for (const std::string& line : request.headers) curlAppend(headers, line);
  // libcurl would otherwise add a form type to a POST, and wait for a 100 Continue.
  if (request.method == "POST" && !hasHeader(request.headers, "Content-Type"))
    curlAppend(headers, "Content-Type:");
  // In a libcurl header list, a name with nothing after its colon removes that header.
  curlAppend(headers, "Expect:");
  for (const std::string& entry : options_.connectTo) curlAppend(connectTo, entry);
  // libcurl writes into this array while the transfer runs. It starts zeroed so that the end of
  // this method can tell whether there is a text, and otherwise use the general one for the code.
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_PROXY, "");
  curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which would not suit calls on several
  // threads at once.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The longest wait for the connection, and for further data once it stands; a slow but
  // moving answer is not cut off.
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
  // Works with the next line: less than 1 byte per second for 60 seconds ends the transfer with
  // the timeout code.
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  if (request.method == "POST") {
    curl.easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and makes no copy, so the request's body must stay unchanged until
    // the run ends. The explicit size lets a body contain zero bytes.
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "PUT") {
    curl.easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl.easy_setopt(h, CURLOPT_READFUNCTION, readCallback);
    curl.easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.uploadBytes));
  } else {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // A limit of 0 means no cap to this option; onFileBody still refuses the first body byte then.
  if (request.downloadFd >= 0)
    curl.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.maxResponseBytes));
  if (request.timeoutSeconds > 0) curl.easy_setopt(h, CURLOPT_TIMEOUT, request.timeoutSeconds);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (connectTo) curl.easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Without this libcurl does not call the progress callback, and stopRequested would not be asked
  // there.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl.easy_setopt(h, CURLOPT_PREREQFUNCTION, prerequestCallback);
  curl.easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  // With the no-copy flag libcurl reads the certificates straight from options_, which outlives
  // the transfer.
  curl_blob trusted{};
  if (options_.extraTrustedCertificatesPEM) {
    trusted.data = options_.extraTrustedCertificatesPEM->data();
    trusted.len = options_.extraTrustedCertificatesPEM->size();
    trusted.flags = CURL_BLOB_NOCOPY;
    curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &trusted);
  }

  curl.multi_add_handle(multi.get(), h);
  const CurlRun run = runCurlTransfer(multi.get(), [&] { return transfer.stopRequested(); },
                                      {stop, invalidated_.get_token()});
  const CURLcode result = run.result;
  const bool stopped = run.stopped;
  // Detached before the multi handle is kept, so what goes back to the list holds connections but
  // no reference to this call's easy handle.
  curl.multi_remove_handle(multi.get(), h);
  // A transfer that ended early may leave its connection in any state: it is not kept.
  if (result == CURLE_OK && !stopped) keepConnections(std::move(multi));

  // libcurl's own size cap refuses on the announced length even for a failure's body.
  if (result == CURLE_FILESIZE_EXCEEDED && transfer.failedDownload() && !stopped)
    return std::move(transfer.response);
  // The callbacks' own records come first, since libcurl reports their refusals as a plain write
  // error. If libcurl's cap refused the answer, refusedAt is empty and the count is 0.
  if (transfer.refusedAt || result == CURLE_FILESIZE_EXCEEDED)
    throw HttpsError::responseTooLarge(transfer.refusedAt.value_or(0));
  if (transfer.fileError)
    throw HttpsError::failed(std::string("file: ") + std::strerror(*transfer.fileError));
  // Must precede the next line, which would turn the same result code into Cancelled. If the
  // caller also stopped the transfer, Cancelled wins.
  if (transfer.repeatRefused && !stopped) throw HttpsError::answerLost();
  if (stopped || result == CURLE_ABORTED_BY_CALLBACK) throw Cancelled();
  // Covers the connection wait, the stall limit and the request's total time alike.
  if (result == CURLE_OPERATION_TIMEDOUT) throw HttpsError::timedOut();
  if (result == CURLE_PEER_FAILED_VERIFICATION)
    throw HttpsError::untrustedCertificate(errorText[0] ? errorText : curl.easy_strerror(result));
  if (result != CURLE_OK)
    throw HttpsError::failed(errorText[0] ? errorText : curl.easy_strerror(result));
  // A 404 or a 500 is a normal return here; judging the status is up to the caller.
  return std::move(transfer.response);
}

}  // namespace kivo
