// The HTTP client the three loops share: one libcurl share object (DNS cache,
// TLS sessions) and one easy handle per calling thread, kept from call to call
// so that each loop's connection stays open between its exchanges. postJson
// is safe from several threads at once; its failures are Errors worded as
// below, and a non-2xx answer is not one.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/server_url.h"
#include "util/error.h"

namespace tolv {

struct HttpClient;

// Built once in main after curl_global_init, before any loop starts.
std::shared_ptr<HttpClient> makeHttpClient();

struct HttpAnswer {
  long status = 0;
  std::string statusText;  // "404 Not Found": the final status line after the version, raw
  std::string body;        // filled only when asked for and the status is 2xx
  std::string url;         // the URL that sent this answer, after redirects
};

// What the caller wants of the answer. No answer body may grow past
// maxBodyBytes (after decompression), whether it is read or only drained.
struct AnswerUse {
  bool readBody = false;
  std::size_t maxBodyBytes = 0;
};

// POSTs body as application/json with "Authorization: Bearer key" to the
// server's base URL followed by path, following redirects, through the
// calling thread's own handle. The body goes on the wire at most once, apart
// from the repeats a 307 or 308 asks for. Errors read `parse "URL": reason`
// or `Post "URL": cause`, any password in URL masked and any control byte in
// the cause escaped. A non-2xx status is not an error here.
std::expected<HttpAnswer, Error> postJson(HttpClient& client, const ServerUrl& server,
                                          std::string_view path, std::string_view key,
                                          std::string_view body, AnswerUse use);

// Frees an answer body. A large one lives in its own mapping (main fixes the
// allocator's mmap threshold), so its memory goes back to the system at once.
void releaseAnswerBody(std::string& body);

// False when value holds a byte that would break the header line: a control
// character other than tab, or DEL.
bool validHeaderValue(std::string_view value);

// For a status line ("HTTP/1.1 404 Not Found\r\n") the text after the version
// ("404 Not Found"); nullopt for any other header line.
std::optional<std::string> statusTextOf(std::string_view headerLine);

// The rest decides without a server, apart from postJson so that tests and
// fuzzers can drive it: the header checks and how a transfer ended.

// What one transfer left behind, as far as its outcome goes.
struct TransferFacts {
  bool completed = false;      // libcurl ended the transfer without an error
  bool finalHeaders = false;   // the headers of the answer that decides are in
  long status = 0;             // that answer's status
  bool readBody = false;       // the caller reads a 2xx answer's body
  bool tooLarge = false;       // an answer body passed the limit; the transfer was stopped
  bool notFollowed = false;    // stopped at a 3xx that is not one of the five redirects
  bool resendRefused = false;  // libcurl wanted to send the body again without an answer
};

enum class TransferOutcome {
  Answered,        // the status (and the body, if read) decide
  AnswerTooLarge,  // fails: the answer body passed its limit
  NotResent,       // fails: the connection died after the request went out
  Failed,          // fails with libcurl's own cause
};

TransferOutcome classifyTransfer(const TransferFacts& facts);

// The cause in the error of a transfer libcurl failed, where its own words
// would hide it: "the agent is stopping" when the stop aborted the transfer,
// "open socket: <errno text>" when no socket could be opened for the
// connection (libcurl says only that it could not connect), otherwise
// libraryMessage.
std::string transferFailureCause(std::string_view libraryMessage, int socketErrno, bool stopping);

}  // namespace tolv
