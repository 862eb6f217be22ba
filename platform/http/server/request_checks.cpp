/*
 * Decides from a read or parse error, or from a parsed head, whether a request gets an error
 * status or becomes a Request for dispatch. The first check that fails settles the reply.
 * CheckRequest moves the head out of the parser in its last statement alone, so after a refusal
 * the parser is still whole, and the session reads its method for the metrics.
 */
#include "platform/http/server/request_checks.h"

#include <boost/beast/http/error.hpp>

#include "platform/http/framing.h"

namespace platform::http::server {

namespace http = boost::beast::http;

std::optional<Refusal> RefusalOf(const boost::system::error_code& ec, std::string_view requestLine) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return Refusal{431, "Request Header Fields Too Large"};
  if (ec == http::error::bad_version && LaterMajorVersion(requestLine)) return Refusal{505, "HTTP Version Not Supported"};
  // Comparing categories catches the other HTTP errors, a bad_version with no later major version
  // among them. A head cut short and errors of other categories, such as the socket's, get no
  // reply.
  if (ec != http::error::partial_message && ec.category() == http::make_error_code(http::error::bad_method).category())
    return Refusal{400, "Bad Request"};
  return std::nullopt;
}

std::variant<Admitted, Refusal> CheckRequest(wire::HeadParser<true>& parser, BodySource* body) {
  BodyFraming framing = RequestBodyFraming(parser.header);
  // If the fields say chunked and the parser does not, the two disagree on where the body ends,
  // and its bytes could be read as the next request.
  if (framing == BodyFraming::Invalid || (framing == BodyFraming::Chunked && !parser.chunked()))
    return Refusal{400, "Bad Request"};
  if (framing == BodyFraming::Unsupported) return Refusal{501, "Not Implemented"};

  std::size_t hosts = 0;
  std::string_view host;  // the first
  for (const auto& [name, value] : parser.header.Lines())  // one walk for the count and the value
    if (EqualFold(name, "Host") && hosts++ == 0) host = value;
  if (parser.version >= 11 && hosts == 0) return Refusal{400, "Bad Request: missing required Host header"};
  if (hosts > 1) return Refusal{400, "Bad Request: too many Host headers"};
  if (hosts == 1 && !ValidHost(host)) return Refusal{400, "Bad Request: malformed Host header"};
  std::optional<ParsedTarget> url = ParseTarget(parser.method, parser.target);
  if (!url) return Refusal{400, "Bad Request"};

  std::string_view expect = parser.header.Get("Expect");
  bool expectContinue = false;
  if (!expect.empty()) {
    if (!EqualFold(expect, "100-continue")) return Refusal{417, "Expectation Failed"};
    expectContinue = parser.version >= 11;  // an HTTP/1.0 client waits for no interim reply
  }
  // A chunked HTTP/1.0 request may have passed an intermediary that did not take it as chunked.
  bool keepAlive = parser.keep_alive() && !(framing == BodyFraming::Chunked && parser.version < 11);
  return Admitted{Request(std::move(parser.method), std::move(parser.target), parser.version, std::move(*url),
                          std::move(parser.header), body),
                  expectContinue, keepAlive};
}

}  // namespace platform::http::server
