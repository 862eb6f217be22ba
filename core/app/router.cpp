#include "core/app/router.h"

#include <algorithm>

#include "core/response/response.h"
#include "platform/json/encode.h"
#include "src/lib/error/errors.h"

namespace app {
namespace {

using platform::regex::Regex;

// RFC 9110's token characters: what a method may be made of.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The methods of a list such as "PUT, PATCH", HEAD added after GET; or what is wrong with it.
platform::Result<std::vector<std::string>> methodsOf(std::string_view list) {
  std::vector<std::string> methods;
  auto add = [&methods](std::string_view method) {
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) methods.emplace_back(method);
  };
  std::size_t at = 0;
  while (at < list.size()) {
    if (list[at] == ',' || list[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < list.size() && list[end] != ',' && list[end] != ' ') ++end;
    std::string_view method = list.substr(at, end - at);
    if (!std::all_of(method.begin(), method.end(), isTokenChar)) {
      std::string text = "\"";
      text.append(method).append("\" is no method");
      return platform::Error(std::move(text));
    }
    add(method);
    if (method == "GET") add("HEAD");
    at = end;
  }
  if (methods.empty()) return platform::Error("no method");
  return methods;
}

std::string rowName(std::size_t index, const Route& route) {
  return "route " + std::to_string(index + 1) + " (" + std::string(route.Methods) + " " + std::string(route.Pattern) + ")";
}

std::string notFoundList() {
  error::Errors list;
  list.List.emplace().emplace_back(error::apiError{"not_found", "Caminho não encontrado"});
  return *platform::json::Encode(list);
}

}  // namespace

std::string_view Vars::operator[](std::size_t position) const {
  return position < groups_.size() ? groups_[position] : std::string_view();
}

std::string_view Vars::operator[](std::string_view name) const {
  if (names_ == nullptr || name.empty()) return {};
  for (std::size_t i = 0; i < names_->size() && i < groups_.size(); ++i)
    if ((*names_)[i] == name) return groups_[i];
  return {};
}

bool Router::Row::Takes(std::string_view method) const {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

platform::Result<Router> Router::Compile(std::span<const Route> rows, Handler notFound) {
  Router router;
  router.notFound_ = notFound;
  router.notFoundBody_ = notFoundList();
  router.rows_.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Route& route = rows[i];
    platform::Result<std::vector<std::string>> methods = methodsOf(route.Methods);
    if (!methods.Ok()) return platform::Error(rowName(i, route) + ": " + methods.Failure().Text());
    if (route.Handler == nullptr) return platform::Error(rowName(i, route) + ": no handler");
    platform::Result<Regex> pattern = Regex::Compile(route.Pattern);
    if (!pattern.Ok()) return platform::Error(rowName(i, route) + ": " + pattern.Failure().Text());
    std::vector<std::string> names = pattern->GroupNames();
    router.rows_.push_back(Row{&route, std::move(*pattern), std::move(names), std::move(*methods)});
  }
  return router;
}

Router::Taken Router::take(std::string_view method, std::string_view path, std::vector<const Row*>* others) const {
  for (const Row& row : rows_) {
    auto groups = row.pattern.FindSubmatch(path, Regex::Anchor::Both);
    if (!groups) continue;
    if (row.Takes(method)) return {&row, std::move(*groups)};
    if (others != nullptr) others->push_back(&row);
  }
  return {};
}

const Route* Router::Find(std::string_view method, std::string_view path) const {
  const Row* row = take(method, path, nullptr).row;
  return row == nullptr ? nullptr : row->route;
}

platform::Task<void> Router::Dispatch(ResponseWriter& w, Request& r) const {
  // The handler's task is handed on, not awaited: a request costs no frame of the router's own.
  std::vector<const Row*> others;
  Taken taken = take(r.Method(), r.URL().Path, &others);
  if (taken.row != nullptr) return taken.row->route->Handler(w, r, Vars(std::move(taken.groups), &taken.row->names));
  if (!others.empty()) {
    std::vector<std::string_view> allowed;
    for (const Row* row : others)
      for (const std::string& method : row->methods)
        if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) allowed.push_back(method);
    std::string allow;
    for (std::string_view method : allowed) allow.append(allow.empty() ? "" : ", ").append(method);
    w.Header().Set("Allow", allow);
    response::Status(w, 405);
    return platform::task::Done();
  }
  if (notFound_ != nullptr) return notFound_(w, r, Vars());
  response::response_internal::writeJSON(w, std::string(notFoundBody_), 404);
  return platform::task::Done();
}

}  // namespace app
