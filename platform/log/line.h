// Line: one log line as the logging facility writes it, for the few places below the facility
// (the output writer's own notes) that write one themselves.
//
//   std::string line = log::Line("listening");  // "2026/12/20 22:38:12 listening\n"
//
// The local date (YYYY/MM/DD), a blank, the local time (HH:MM:SS), a blank and the message, with a
// line feed added unless the message already ends with one. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

std::string Line(std::string_view message);

}  // namespace platform::log
