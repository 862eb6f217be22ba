#include "platform/log/log.h"

#include "platform/console/console.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace platform::log {
namespace {

std::mutex lineLock;

std::string formatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Print(std::string_view message) {
  std::string line = formatLine(message);
  std::lock_guard<std::mutex> hold(lineLock);
  console::WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

void Panic(std::string_view message) {
  Print(message);
  std::string report = "panic: ";
  report.append(message);
  report.append("\n\n");
  report.append(boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  std::lock_guard<std::mutex> hold(lineLock);
  console::WriteAll(STDERR_FILENO, report);
  std::_Exit(2);
}

void WarmUp() { (void)boost::stacktrace::to_string(boost::stacktrace::stacktrace()); }

}  // namespace platform::log
