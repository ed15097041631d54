// safePathName, which turns a certificate name from the server or a
// directory name into the one path component the store writes under.
#include <cstddef>
#include <cstdint>
#include <string>

#include "certsync/cert_store.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = tolv::safePathName(tolv::fuzzText(data, size));
  tolv::fuzzCheck(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos,
                  "only [a-z0-9._-]");
  if (!name.empty()) {
    tolv::fuzzCheck(name.front() != '-' && name.front() != '.' && name.back() != '-' && name.back() != '.',
                    "never starts or ends with '-' or '.'");
  }
  tolv::fuzzCheck(tolv::safePathName(name) == name, "idempotent");
  tolv::fuzzCheck(name != "." && name != "..", "never a link to this or the parent directory");
  return 0;
}
