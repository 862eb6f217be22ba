// Collect: one scrape's text, every metric the service keeps, summed over the shards.
//
//   std::string text = Collect();   // served by the listener as encode.h's kContentType
//
// Families, all with HELP and TYPE lines:
//   rota_http_requests_total{method,class}       counter   requests answered, by method and status class
//   rota_http_request_duration_seconds           histogram from a whole request head to its reply sent
//   rota_http_requests_in_flight                 gauge
//   rota_http_open_connections                   gauge
//   rota_http_server_replies_total{code}         counter   requests the server answered by itself
//   rota_identity_lookups_total{outcome}         counter   found, not_found, failed
//   rota_identity_lookup_duration_seconds        histogram
//   rota_http_client_connections_dialed_total    counter
//   rota_http_client_connections_reused_total    counter
//   rota_http_client_connections_idle            gauge
//   rota_http_client_connections_out             gauge
//   rota_http_client_waits_total                 counter   calls that found no idle connection and waited
//   rota_db_connections_open                     gauge
//   rota_db_connections_idle                     gauge
//   rota_db_queries_total{outcome}               counter   ok, error, no_connection
//   rota_db_query_duration_seconds               histogram
//   rota_output_backlog_bytes                    gauge
//   rota_output_waits_total                      counter   prints that waited for room in the backlog
//   rota_draining                                gauge     1 from the first SIGTERM on
//   rota_start_time_seconds                      gauge     when metrics started, in Unix time
//   rota_build_info{version}                     gauge     always 1
// Counts since start: a counter only grows while the process lives. Thread-safe; takes the client
// pool's and the output writer's locks briefly.
#pragma once

#include <string>

namespace platform::metrics {

std::string Collect();

namespace metrics_internal {
// Stamped by Start.
void setStartTime(double unixSeconds);
}  // namespace metrics_internal

}  // namespace platform::metrics
