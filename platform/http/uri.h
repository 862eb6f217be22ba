// URIs of outbound calls: parsed strictly by RFC 3986, and references resolved against them. The
// HTTP client, its proxy settings and its redirects all read addresses through here. (An incoming
// request's target is target.h's business.)
//
//   Result<Uri> a = ParseUri("http://me:pw@example.com:8080/a%2Fb?q=1");
//   if (!a.Ok()) return a.Failure();
//   a->HostName();                       // "example.com": what to look up and connect to
//   a->HostPort();                       // "example.com:8080": the "Host" line
//   a->Target();                         // "/a%2Fb?q=1": the request line's target, as written
//   Result<Uri> b = ResolveUri(*a, "../x");  // "http://me:pw@example.com:8080/x"
//
// Accepted is a URI or a relative reference, byte for byte in the RFC's character sets: a "%" must
// be followed by two hexadecimal digits, and no part holds a blank, a control byte or a byte above
// 0x7f. The port is digits only and at most 65535 (a lone ":" means the scheme's default); the host
// is an IPv6 address in brackets, or a name of letters, digits, "-._~", sub-delimiters and escapes
// (none of a control byte); user information holds no "@". Which schemes a caller serves, and
// whether it needs a host, is the caller's business. Nothing is decoded or re-encoded: each part
// keeps the bytes as written. Resolving follows RFC 3986 section 5.2 (strict), dot segments removed.
//
// A failure's text is "parse " + the quoted address + ": " + the cause, with a password in the
// address shown as "xxxxx". Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

struct Uri {
  std::string scheme;                   // as written; empty in a relative reference
  std::optional<std::string> userinfo;  // before the "@"
  std::optional<std::string> host;      // present exactly when there is an authority ("//"); may be ""
  std::optional<std::string> port;      // the digits after the host's ":", possibly none
  std::string path;
  std::optional<std::string> query;     // after the "?"
  std::optional<std::string> fragment;  // after the "#"

  // The address written out again: for a parsed one, the text it came from.
  std::string Text() const;
  // The host to look up or connect to: an IPv6 address without its brackets, a name with its
  // escapes resolved.
  std::string HostName() const;
  // The host as written, with ":" and the port when a port is given.
  std::string HostPort() const;
  // The port given (without leading zeros), or `fallback` when none is.
  std::string PortOr(std::string_view fallback) const;
  // The path ("/" when empty) and the query: the target of a request line.
  std::string Target() const;
  // The user information's name and password, escapes resolved; "" when absent.
  std::string User() const;
  std::string Password() const;
};

Result<Uri> ParseUri(std::string_view text);

// Resolves `reference` against the absolute address `base`; fails when the reference does not
// parse.
Result<Uri> ResolveUri(const Uri& base, std::string_view reference);

// `text` with the password of its user information, if any, replaced by "xxxxx". Works on text
// that does not parse, too.
std::string Redacted(std::string_view text);

// `text` in double quotes, with quotes, backslashes, control bytes and bytes above 0x7f escaped:
// how failure texts quote what they were given.
std::string Quoted(std::string_view text);

}  // namespace platform::http
