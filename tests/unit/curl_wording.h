// libcurl's own reason for refusing a URL, asked of the libcurl the tests run
// against: its wording differs between releases (7.88 says "Bad hostname" for
// a blank in the host, 8.x "Malformed input to a URL function"), so a test
// compares against this instead of pinning one release's text.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace tolv {

// Empty when libcurl accepts url.
inline std::string curlUrlRefusal(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  return rc == CURLUE_OK ? std::string() : std::string(curl_url_strerror(rc));
}

}  // namespace tolv
