// Test support: what a piece of code writes to standard error while it runs, once it is written.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "platform/output/output.h"

namespace testing_support {

template <class F>
std::string CaptureStderr(F body) {
  std::FILE* file = std::tmpfile();
  int saved = dup(2);
  dup2(fileno(file), 2);
  body();
  platform::output::Flush();  // what the body wrote may still wait in the writer
  dup2(saved, 2);
  close(saved);
  std::rewind(file);
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// The lines of a log text, each without the date and time in front of it.
inline std::vector<std::string> LogLines(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::regex_replace(text.substr(at, end - at), stamp, ""));
    at = end + 1;
  }
  return lines;
}

}  // namespace testing_support
