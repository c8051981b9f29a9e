#include "MyOutputDebug.h"

#include <syslog.h>

#include <cstdarg>

namespace {

void openLogOnce() {
  static const bool opened = [] {
    // LOG_PERROR: the same line on standard error. The ident stays the
    // program's own name.
    ::openlog(nullptr, LOG_PERROR | LOG_PID, LOG_USER);
    return true;
  }();
  (void)opened;
}

}  // namespace

extern "C" void MyOutputDebug(const char* format, ...) {
  openLogOnce();
  va_list args;
  va_start(args, format);
  ::vsyslog(LOG_NOTICE, format, args);
  va_end(args);
}
