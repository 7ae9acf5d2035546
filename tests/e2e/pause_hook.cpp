// Linked into tessel-mcp for the end-to-end tests that stop the process at a chosen moment of
// an export: TESSEL_TEST_PAUSE names the moment ("rename": a temporary file is written and
// not renamed yet; "commit": an export's files and manifest are written and git has not run).
// The first time an export reaches it, the process writes "paused at <moment>" to stderr and
// waits there until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "export/export.hpp"

namespace {

std::string& wanted() {
  static std::string moment;
  return moment;
}

void pause_here(std::string_view moment) {
  if (moment != wanted()) return;
  std::fprintf(stderr, "paused at %s\n", wanted().c_str());
  std::fflush(stderr);
  for (;;) ::pause();
}

const bool installed = [] {
  const char* moment = std::getenv("TESSEL_TEST_PAUSE");
  if (moment == nullptr || *moment == '\0') return false;
  wanted() = moment;
  tessel::export_::set_pause_hook(pause_here);
  return true;
}();

}  // namespace
