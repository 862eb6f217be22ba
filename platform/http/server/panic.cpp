/*
 * Builds the failure message and a stack trace captured here into one string, then hands it to the
 * log in a single write.
 */
#include "platform/http/server/panic.h"

#include <boost/stacktrace.hpp>
#include <string>

#include "platform/log/log.h"

namespace platform::http::server {
namespace {

constexpr std::size_t kTraceLimit = 64 * 1024;

}  // namespace

Task<void> LogPanic(std::string_view remoteAddr, std::string_view failure) {
  std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  // Cuts the trace alone, so the address and failure text stay whole.
  if (trace.size() > kTraceLimit) trace.resize(kTraceLimit);
  std::string line = "http: panic serving ";
  line.append(remoteAddr).append(": ").append(failure).append("\n").append(trace);
  co_await log::Write(line);
}

}  // namespace platform::http::server
