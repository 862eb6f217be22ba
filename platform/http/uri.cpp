/*
 * Parses a URI into parts, resolves references against a base, and renders whole URIs, single
 * parts and error texts. ParseUri peels off the scheme, the fragment, the query and the authority
 * in that order, and what remains is the path. The parts are stored still escaped, once checked,
 * so Text can put them back as they came, and HostName, User and Password decode on demand without
 * a failure to handle. ResolveUri runs the reference through ParseUri before combining it with the
 * base.
 */
#include "platform/http/uri.h"

#include <boost/url/ipv6_address.hpp>

#include "platform/http/target.h"
#include "platform/text/ascii.h"
#include "platform/text/percent.h"

namespace platform::http {
namespace {

constexpr auto npos = std::string_view::npos;

bool isUnreserved(char c) { return text::IsAlpha(c) || text::IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != npos; }

// The bytes each part may hold besides unreserved ones, sub-delimiters and escapes.
constexpr std::string_view kUserinfoExtra = ":";
constexpr std::string_view kHostExtra = "";
// "/" is in the set because the path is checked whole, not segment by segment.
constexpr std::string_view kPathExtra = ":@/";
// Also the set for fragments. "?" may stand in a query, since just the first one in the address
// begins it.
constexpr std::string_view kQueryExtra = ":@/?";

// Fails when `part` holds a byte outside its set or a malformed escape.
Error checkPart(std::string_view part, std::string_view extra, std::string_view name) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      // substr stops at the end of the text, so an escape cut short, such as "%4", is quoted as it
      // stands.
      if (text::EscapedByte(part, i) < 0) return Error("invalid URL escape " + Quoted(part.substr(i, 3)));
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == npos) {
      return Error("invalid character " + Quoted(part.substr(i, 1)) + " in " + std::string(name));
    }
  }
  return Error();
}

// Fails when a host name's escapes stand for a control byte, which no name may hold. The escapes
// are known to be well formed.
Error checkNameEscapes(std::string_view name) {
  // Stepping by 3 passes the whole escape, so the digits after "%25" in "%250A" are not taken for
  // an escape of their own.
  for (std::size_t i = name.find('%'); i != npos; i = name.find('%', i + 3))
    if (text::IsControl(static_cast<char>(text::EscapedByte(name, i))))
      return Error("invalid URL escape " + Quoted(name.substr(i, 3)));
  return Error();
}

// Fails when the text after the host is not ":" and digits up to 65535.
Error checkPort(std::string_view afterHost) {
  auto invalid = [afterHost] { return Error("invalid port " + Quoted(afterHost) + " after host"); };
  // The caller passes a text that is not empty. After a bracketed host it may begin with anything,
  // as in "[::1]x", which is refused here.
  if (afterHost[0] != ':') return invalid();
  unsigned long value = 0;
  for (char c : afterHost.substr(1)) {
    if (!text::IsDigit(c)) return invalid();
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked at each digit, so that a long run of digits cannot overflow `value`. Leading zeros
    // pass, and so does ":" with no digits.
    if (value > 65535) return invalid();
  }
  return Error();
}

// Splits an authority ("user@host:port") into `out`; fails when a part is malformed.
Error parseAuthority(std::string_view authority, Uri& out) {
  std::size_t at = authority.find('@');
  if (at != npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (Error cause = checkPart(userinfo, kUserinfoExtra, "user information")) return cause;
    out.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host, afterHost;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == npos) return Error("missing ']' in host");
    host = authority.substr(0, close + 1);
    // The brackets stay in `host` and are left out of what is parsed. The colons between them
    // belong to the address, so the port is looked for after "]".
    if (!boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2)))
      return Error("invalid IPv6 host " + Quoted(host));
    afterHost = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    afterHost = colon == npos ? std::string_view() : authority.substr(colon);
    if (Error cause = checkPart(host, kHostExtra, "host name")) return cause;
    if (Error cause = checkNameEscapes(host)) return cause;
  }
  if (!afterHost.empty()) {
    if (Error cause = checkPort(afterHost)) return cause;
    // "h:" stores an empty port and "h" stores none, which lets Text give back the ":".
    out.port = std::string(afterHost.substr(1));
  }
  out.host = std::string(host);
  return Error();
}

std::string decoded(std::string_view text) {
  std::string out;
  PercentDecode(text, Plus::Kept, out);  // escapes were checked when the address was parsed
  return out;
}

// RFC 3986 section 5.2.4: "." and ".." segments removed from an escaped path.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Takes the last "/" along with its segment: "/a/b" becomes "/a". With no "/" left, everything
  // goes.
  auto dropLastSegment = [&out] {
    std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // Each pass shortens `in`, so the loop ends. "/a/b/../c" moves "/a" and "/b" to `out`, then
  // "/../c" becomes "/c" and drops "/b", and the result is "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Removes three of the four bytes: the last "/" stays to begin the next segment.
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 because a leading "/" belongs to the segment being moved: "/b/c"
      // moves "/b" and leaves "/c".
      std::size_t end = in.find('/', 1);
      if (end == npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3: a relative path appended to the base's path up to its last "/".
std::string merge(const Uri& base, std::string_view path) {
  if (base.host && base.path.empty()) return "/" + std::string(path);
  std::size_t slash = base.path.rfind('/');
  // The base's last segment is replaced: "/a/b" and "c" give "/a/c". A base path with no "/" is
  // dropped entirely.
  std::string merged = slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
  merged.append(path);
  return merged;
}

}  // namespace

std::string Uri::Text() const {
  std::string text;
  text.reserve(scheme.size() + path.size() + 64);
  if (!scheme.empty()) text.append(scheme).append(":");
  if (host) {
    text.append("//");
    if (userinfo) text.append(*userinfo).append("@");
    text.append(*host);
    if (port) text.append(":").append(*port);
  }
  text.append(path);
  if (query) text.append("?").append(*query);
  if (fragment) text.append("#").append(*fragment);
  return text;
}

std::string Uri::HostName() const {
  if (!host) return {};
  // An IPv6 host loses its brackets: "[::1]" gives "::1". It was parsed as an address, so it has
  // no escapes to decode.
  if (!host->empty() && host->front() == '[') return host->substr(1, host->size() - 2);
  return decoded(*host);
}

std::string Uri::HostPort() const {
  // The host keeps its brackets and escapes here, unlike in HostName, so an IPv6 address stays
  // distinct from the port.
  std::string hostPort = host.value_or("");
  if (port && !port->empty()) hostPort.append(":").append(*port);
  return hostPort;
}

std::string Uri::PortOr(std::string_view fallback) const {
  if (!port || port->empty()) return std::string(fallback);
  // Leading zeros go, so that equal ports have equal texts: "0080" gives "80", and "000" gives
  // "0".
  std::size_t first = port->find_first_not_of('0');
  return first == std::string::npos ? "0" : port->substr(first);
}

std::string Uri::Target() const {
  std::string target = path.empty() ? "/" : path;
  if (query) target.append("?").append(*query);
  return target;
}

std::string Uri::User() const {
  if (!userinfo) return {};
  // Split before decoding, so an escaped colon stays in the name: "a%3Ab:c" gives "a:b". Without a
  // colon the whole text is the name.
  return decoded(std::string_view(*userinfo).substr(0, userinfo->find(':')));
}

std::string Uri::Password() const {
  std::size_t colon = userinfo ? userinfo->find(':') : std::string::npos;
  if (colon == std::string::npos) return {};
  // The first colon splits, and later ones belong to the password: "u:a:b" gives "a:b".
  return decoded(std::string_view(*userinfo).substr(colon + 1));
}

Result<Uri> ParseUri(std::string_view text) {
  Uri out;
  auto fail = [text](const std::string& cause) {
    return Error("parse " + Quoted(Redacted(text)) + ": " + cause);
  };
  for (char c : text)
    if (text::IsControl(c)) return fail("invalid control character in URL");

  std::string_view rest = text;
  // An address without a scheme may still seem to have one: "localhost:8080/x" gets the scheme
  // "localhost" and the path "8080/x".
  if (std::size_t colon = SchemeEnd(rest); colon != npos) {
    out.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return fail("missing protocol scheme");
  }
  // Cut before the query is looked for, as a fragment may hold "?": "a#b?c" has the fragment "b?c"
  // and no query.
  if (std::size_t hash = rest.find('#'); hash != npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (Error cause = checkPart(fragment, kQueryExtra, "fragment")) return fail(cause.Text());
    out.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != npos) {
    std::string_view query = rest.substr(question + 1);
    if (Error cause = checkPart(query, kQueryExtra, "query")) return fail(cause.Text());
    out.query = std::string(query);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (Error cause = parseAuthority(rest.substr(0, slash), out)) return fail(cause.Text());
    // After an authority the path is thus either empty or begins with "/", so Text cannot run it
    // into the host.
    rest = slash == npos ? std::string_view() : rest.substr(slash);
  } else if (out.scheme.empty() && rest.substr(0, rest.find('/')).find(':') != npos) {
    return fail("first path segment in URL cannot contain colon");
  }
  if (Error cause = checkPart(rest, kPathExtra, "path")) return fail(cause.Text());
  out.path = std::string(rest);
  return out;
}

Result<Uri> ResolveUri(const Uri& base, std::string_view reference) {
  Result<Uri> parsed = ParseUri(reference);
  if (!parsed.Ok()) return parsed;
  Uri& r = *parsed;
  // A reference with its own scheme takes nothing from the base; just its dot segments are
  // resolved.
  if (!r.scheme.empty()) {
    r.path = removeDotSegments(r.path);
    return parsed;
  }
  Uri out;
  out.scheme = base.scheme;
  // The base's fragment is not inherited, even by an empty reference.
  out.fragment = std::move(r.fragment);
  if (r.host) {
    out.userinfo = std::move(r.userinfo);
    out.host = std::move(r.host);
    out.port = std::move(r.port);
    out.path = removeDotSegments(r.path);
    out.query = std::move(r.query);
    return out;
  }
  out.userinfo = base.userinfo;
  out.host = base.host;
  out.port = base.port;
  // With no path, "?y" replaces the base's query, while "" or "#f" keeps it.
  if (r.path.empty()) {
    out.path = base.path;
    // Not ?:, whose const lvalue branch would turn the move into a copy.
    if (r.query) {
      out.query = std::move(r.query);
    } else {
      out.query = base.query;
    }
  } else {
    out.path = removeDotSegments(r.path.front() == '/' ? r.path : merge(base, r.path));
    out.query = std::move(r.query);
  }
  return out;
}

std::string Redacted(std::string_view text) {
  // Works on raw text without ParseUri, because ParseUri calls it for addresses that fail to
  // parse.
  std::size_t colon = SchemeEnd(text);
  std::size_t start = colon == npos ? 0 : colon + 1;
  if (text.substr(start, 2) != "//") return std::string(text);
  start += 2;
  // The search for "@" stops where the authority ends, so one in a path or query is not mistaken
  // for the end of a password.
  std::size_t end = text.find_first_of("/?#", start);
  if (end == npos) end = text.size();
  std::size_t at = text.substr(0, end).rfind('@');
  if (at == npos || at < start) return std::string(text);
  std::size_t split = text.substr(0, at).find(':', start);
  if (split == npos) return std::string(text);
  return std::string(text.substr(0, split + 1)).append("xxxxx").append(text.substr(at));
}

std::string Quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // char may be signed, and a negative value shifted right would index outside `hex`.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (text::IsControl(c) || byte > 0x7f) {
      // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é"
      // gives "\xc3\xa9".
      out.append("\\x").push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::http
