// The log line of the installation tools.
//
// One printf-style line through the system log at notice priority. The line
// is mirrored on standard error, so a person running a tool in a terminal
// (and a test driving it) sees what it logged even where no log daemon runs.
//
// Thread contract: callable from any thread; the tools are single-threaded.
#pragma once

extern "C" void MyOutputDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
