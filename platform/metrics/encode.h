// Exposition: the Prometheus text format, version 0.0.4, written family by family.
//
//   Exposition out;
//   out.Family("rota_http_requests_total", "counter", "Requests answered.");
//   out.Sample("rota_http_requests_total", {{"method", "GET"}, {"class", "2xx"}}, 12);
//   out.Histogram("rota_http_request_duration_seconds", bounds, counts, sumSeconds);  // after its Family
//   std::string text = out.Take();                  // served as kContentType
//
// Family writes the HELP and TYPE lines; the samples of that family follow it. Label values are
// escaped (backslash, double quote, line feed), as is the help text (backslash, line feed). Numbers
// are written shortest-exact ("12", "0.25", "5e-05"), with "+Inf", "-Inf" and "NaN". A histogram
// takes per-bucket counts (the last one past every bound) and writes the cumulative `_bucket` lines
// with their `le` label, then `_sum` and `_count`. Not thread-safe: one per scrape.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  // `counts` holds one more entry than `bounds`: the observations past the last bound.
  void Histogram(std::string_view name, std::span<const double> bounds, std::span<const std::uint64_t> counts,
                 double sum);
  std::string Take() { return std::move(text_); }

 private:
  void number(double value);
  void labels(Labels labels, std::string_view le = {});
  std::string text_;
};

}  // namespace platform::metrics
