#include "util/host_name.h"

#include <climits>
#include <unistd.h>

namespace tolv {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // A truncated name may lack its terminator; the last byte stays 0.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace tolv
