#include "core/router/router.h"

#include <boost/container/small_vector.hpp>
#include <optional>
#include <stdexcept>

#include "platform/regex/regex.h"

namespace router {
namespace {

using platform::regex::Regex;

// A row's pattern as the router compiles it: "(?m)" in front.
platform::Result<Regex> toRegex(std::string_view regex) {
  std::string text = "(?m)";
  text.append(regex);
  return Regex::Compile(text);
}

// The submatch list of the leftmost-first match of `pattern` in `path` when that match is the
// whole path (the row takes the path), else nothing; the texts are copied only for a row taken.
// Only a match that begins at the first byte can cover the whole path, and the leftmost match
// begins there whenever any match does, so the search is anchored there, which spares RE2 its
// reverse scan for the match's start; anchored, a match as long as the path is the path. No match
// reads as one empty submatch, which covers an empty path alone. The pieces stay on the stack
// for the few groups a route has.
std::optional<std::vector<std::string>> regexSubmatch(const Regex& pattern, std::string_view path) {
  boost::container::small_vector<std::string_view, 8> groups(pattern.Groups() + 1);
  if (!pattern.Match(path, Regex::Anchor::Start, groups)) {
    if (!path.empty()) return std::nullopt;
    return std::vector<std::string>{std::string()};
  }
  if (groups.front().size() != path.size()) return std::nullopt;
  return std::vector<std::string>(groups.begin(), groups.end());
}

// The pattern, or the failure a request meets at its row.
const Regex& usable(const platform::Result<Regex>& pattern) {
  if (!pattern.Ok()) throw std::runtime_error(pattern.Failure().Text());
  return *pattern;
}

}  // namespace

// One compiled pattern per row, in row order; a failed one keeps its failure.
struct Routes::Compiled {
  std::vector<platform::Result<Regex>> patterns;
};

Routes::~Routes() { delete compiled_.load(std::memory_order_acquire); }

const Routes::Compiled& Routes::compiled() const {
  if (const Compiled* ready = compiled_.load(std::memory_order_acquire)) return *ready;
  // The first requests may race to compile: compiling is deterministic, so one result is kept
  // and the others are dropped.
  auto made = std::make_unique<Compiled>();
  made->patterns.reserve(rows_.size());
  for (const Route& route : rows_) made->patterns.push_back(toRegex(route.Pattern));
  const Compiled* expected = nullptr;
  if (compiled_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

platform::Task<void> Routes::Match(ResponseWriter& w, Request& r) const {
  // Up to the first row that takes the path, nothing waits: when that row is the last, its
  // handler's task is the table's, and a request costs no frame of the table's own.
  const Compiled& table = compiled();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    auto vars = regexSubmatch(usable(table.patterns[i]), r.URL().Path);
    if (!vars) continue;
    if (i + 1 == rows_.size()) return rows_[i].Handler(w, r, std::move(*vars));
    return matchFrom(i, std::move(*vars), w, r);
  }
  return platform::task::Done();
}

platform::Task<void> Routes::matchFrom(std::size_t first, std::vector<std::string> vars, ResponseWriter& w,
                                       Request& r) const {
  co_await rows_[first].Handler(w, r, std::move(vars));
  // A handler may change the path: the rows after it see the path as it left it.
  const Compiled& table = compiled();
  for (std::size_t i = first + 1; i < rows_.size(); ++i) {
    auto later = regexSubmatch(usable(table.patterns[i]), r.URL().Path);
    if (later) co_await rows_[i].Handler(w, r, std::move(*later));
  }
}

std::vector<Overlap> Overlaps(const Routes& table, const std::vector<std::string_view>& paths) {
  std::vector<Overlap> found;
  const Routes::Compiled& compiled = table.compiled();
  for (std::string_view path : paths) {
    Overlap overlap{std::string(path), {}};
    for (std::size_t i = 0; i < table.rows_.size(); ++i)
      if (regexSubmatch(usable(compiled.patterns[i]), path))
        overlap.Patterns.push_back(table.rows_[i].Pattern);
    if (overlap.Patterns.size() > 1) found.push_back(std::move(overlap));
  }
  return found;
}

}  // namespace router
