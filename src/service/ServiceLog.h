// The service's one log line: printf-style text to the system log at notice
// priority. The log is not opened beforehand, so the process name is the
// identity and the default facility applies.
//
// Thread contract: MyOutputDebug may be called from any thread except the
// audio thread (it formats and writes through syslog). The sink hook is for
// tests: installing or removing it is safe at any time, but a sink must stay
// callable until SetServiceLogSink(nullptr, nullptr) has returned on every
// thread that might still log.
#pragma once

// Writes one line to the system log with priority LOG_NOTICE. Reports nothing.
// With KELTO_LOG_STDERR=1 in the environment the line also goes to stderr, for
// hosts without a running syslog daemon.
void MyOutputDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace kelto::service {

// Called with every formatted line (at most 1023 bytes, longer lines are cut)
// in addition to the system log. nullptr removes the sink.
using ServiceLogSink = void (*)(int priority, const char* line, void* context);
void SetServiceLogSink(ServiceLogSink sink, void* context);

}  // namespace kelto::service
