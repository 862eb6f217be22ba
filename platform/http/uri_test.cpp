/*
 * Runs the address functions over tables of rows: each row pairs an input with the outcome
 * expected of it, and a loop checks the rows one by one, printing the row's text when a check
 * fails. Accepted addresses are compared part by part and through the accessors, refused ones by
 * their complete failure text. Resolution is checked by writing the result out again, with one
 * base shared by the whole table. Redaction is called on raw text with no parse before it, since
 * it has to work on text the parser refuses. The tests share no state and can run in any order.
 */
#include "platform/http/uri.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// An address's parts joined by "|", an absent one as "<>" (which no address can hold).
std::string parts(const Uri& a) {
  auto part = [](const std::optional<std::string>& p) { return p ? *p : std::string("<>"); };
  return a.scheme + "|" + part(a.userinfo) + "|" + part(a.host) + "|" + part(a.port) + "|" + a.path + "|" +
         part(a.query) + "|" + part(a.fragment);
}

// One parse feeds five checks per row: the parts, the three accessors a client needs for a call,
// and the text written back.
TEST(ParseUri, SplitsWhatTheGrammarAllowsAndKeepsItAsWritten) {
  struct Case {
    const char* text;
    const char* parts;     // scheme|userinfo|host|port|path|query|fragment
    // Brackets go and escapes are resolved, so "ex%41mple.com" is looked up as "exAmple.com"; the
    // case of letters is left alone.
    const char* hostName;  // for the lookup
    const char* hostPort;  // for "Host"
    // An empty path turns into "/" even before a query, as in "/?x=1", and the fragment is left
    // out. Dot segments stay, since parsing alone does not remove them.
    const char* target;    // for the request line
  } cases[] = {
      {"http://127.0.0.1:8090/api/sign/user_data", "http|<>|127.0.0.1|8090|/api/sign/user_data|<>|<>", "127.0.0.1",
       "127.0.0.1:8090", "/api/sign/user_data"},
      {"http://h", "http|<>|h|<>||<>|<>", "h", "h", "/"},
      {"http://h?x=1", "http|<>|h|<>||x=1|<>", "h", "h", "/?x=1"},
      {"http://h:/p", "http|<>|h||/p|<>|<>", "h", "h", "/p"},
      {"http://h:0/", "http|<>|h|0|/|<>|<>", "h", "h:0", "/"},
      {"http://h:065535/", "http|<>|h|065535|/|<>|<>", "h", "h:065535", "/"},
      {"HTTPS://Example.COM/A", "HTTPS|<>|Example.COM|<>|/A|<>|<>", "Example.COM", "Example.COM", "/A"},
      {"http://[::1]:8080/p", "http|<>|[::1]|8080|/p|<>|<>", "::1", "[::1]:8080", "/p"},
      {"http://[::ffff:1.2.3.4]/", "http|<>|[::ffff:1.2.3.4]|<>|/|<>|<>", "::ffff:1.2.3.4", "[::ffff:1.2.3.4]", "/"},
      {"http://[1:2:3:4:5:6:7:8]:1/", "http|<>|[1:2:3:4:5:6:7:8]|1|/|<>|<>", "1:2:3:4:5:6:7:8",
       "[1:2:3:4:5:6:7:8]:1", "/"},
      {"http://user:pa%3Ass@h:81/", "http|user:pa%3Ass|h|81|/|<>|<>", "h", "h:81", "/"},
      {"http://@h/", "http||h|<>|/|<>|<>", "h", "h", "/"},
      {"http://ex%41mple.com/", "http|<>|ex%41mple.com|<>|/|<>|<>", "exAmple.com", "ex%41mple.com", "/"},
      {"http://!$&'()*+,;=-._~/", "http|<>|!$&'()*+,;=-._~|<>|/|<>|<>", "!$&'()*+,;=-._~", "!$&'()*+,;=-._~", "/"},
      {"http://h/a%2Fb%20c?x=%2F#f%20", "http|<>|h|<>|/a%2Fb%20c|x=%2F|f%20", "h", "h", "/a%2Fb%20c?x=%2F"},
      {"http://h/../x/./y", "http|<>|h|<>|/../x/./y|<>|<>", "h", "h", "/../x/./y"},
      {"http://h/p:@!$&'()*+,;=~?q/?:@#f/?:@", "http|<>|h|<>|/p:@!$&'()*+,;=~|q/?:@|f/?:@", "h", "h",
       "/p:@!$&'()*+,;=~?q/?:@"},
      {"http://h/?#", "http|<>|h|<>|/||", "h", "h", "/?"},
      {"http:///p", "http|<>||<>|/p|<>|<>", "", "", "/p"},
      {"http:p", "http|<>|<>|<>|p|<>|<>", "", "", "p"},
      {"ftp://x/y", "ftp|<>|x|<>|/y|<>|<>", "x", "x", "/y"},
      {"/p?q", "|<>|<>|<>|/p|q|<>", "", "", "/p?q"},
      {"a/b:c", "|<>|<>|<>|a/b:c|<>|<>", "", "", "a/b:c"},
      {"//h:1", "|<>|h|1||<>|<>", "h", "h:1", "/"},
      {"", "|<>|<>|<>||<>|<>", "", "", "/"},
  };
  for (const Case& c : cases) {
    Result<Uri> parsed = ParseUri(c.text);
    // A failed assertion ends the whole test, before the result is dereferenced and without
    // running later rows; the EXPECT checks below report a mismatch and carry on.
    ASSERT_TRUE(parsed.Ok()) << c.text << ": " << parsed.Failure().Text();
    const Uri& a = *parsed;
    EXPECT_EQ(parts(a), c.parts) << c.text;
    EXPECT_EQ(a.HostName(), c.hostName) << c.text;
    EXPECT_EQ(a.HostPort(), c.hostPort) << c.text;
    EXPECT_EQ(a.Target(), c.target) << c.text;
    // The input doubles as the expected value, so the table needs no column for it. Folding
    // "HTTPS" to lower case or dropping the zero of "065535" would break this round trip.
    EXPECT_EQ(a.Text(), c.text);
  }
}

// The complete message is compared, which also fixes which fault is reported when a text has
// several: the row with a quote and control bytes in its path must name the control character.
TEST(ParseUri, RefusesWhatTheGrammarDoesNot) {
  struct Case {
    // The row is read up to its terminating NUL, so a NUL byte can appear here only in its escaped
    // form, "%00".
    const char* text;
    // These are raw strings, so a backslash stands for itself: the input's "\xc3" is one byte,
    // while the expected text spells out the four characters of its escape.
    const char* failure;
  } cases[] = {
      {"http://127.0.0.1:8090x/api", R"(parse "http://127.0.0.1:8090x/api": invalid port ":8090x" after host)"},
      {"http://127.0.0.1:abc/", R"(parse "http://127.0.0.1:abc/": invalid port ":abc" after host)"},
      {"http://127.0.0.1:-1/", R"(parse "http://127.0.0.1:-1/": invalid port ":-1" after host)"},
      {"http://127.0.0.1:8090:1/", R"(parse "http://127.0.0.1:8090:1/": invalid port ":8090:1" after host)"},
      {"http://h:65536/", R"(parse "http://h:65536/": invalid port ":65536" after host)"},
      {"http://h:99999999999999999999999/", R"(parse "http://h:99999999999999999999999/": invalid port ":99999999999999999999999" after host)"},
      {"http://h:+80/", R"(parse "http://h:+80/": invalid port ":+80" after host)"},
      {"http://h: 80/", R"(parse "http://h: 80/": invalid port ": 80" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:8o/", R"(parse "http://[::1]:8o/": invalid port ":8o" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[bad/", R"(parse "http://[bad/": missing ']' in host)"},
      {"http://[::g]/", R"(parse "http://[::g]/": invalid IPv6 host "[::g]")"},
      {"http://[1::2::3]/", R"(parse "http://[1::2::3]/": invalid IPv6 host "[1::2::3]")"},
      {"http://[fe80::1%25eth0]/", R"(parse "http://[fe80::1%25eth0]/": invalid IPv6 host "[fe80::1%25eth0]")"},
      {"http://[v1.x]/", R"(parse "http://[v1.x]/": invalid IPv6 host "[v1.x]")"},
      {"http://[]/", R"(parse "http://[]/": invalid IPv6 host "[]")"},
      {"http://1.2.3.4]/", R"(parse "http://1.2.3.4]/": invalid character "]" in host name)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a@b@c/", R"(parse "http://a@b@c/": invalid character "@" in host name)"},
      {"http://u:p@ss@h/", R"(parse "http://u:xxxxx@h/": invalid character "@" in host name)"},
      {"http://u:p w@h/", R"(parse "http://u:xxxxx@h/": invalid character " " in user information)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://h%00/", R"(parse "http://h%00/": invalid URL escape "%00")"},
      {"http://h%7f/", R"(parse "http://h%7f/": invalid URL escape "%7f")"},
      {"http://h%zz/", R"(parse "http://h%zz/": invalid URL escape "%zz")"},
      {"http://h/a%2", R"(parse "http://h/a%2": invalid URL escape "%2")"},
      {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
      {"http://h/a b", R"(parse "http://h/a b": invalid character " " in path)"},
      {"http://h/a|b", R"(parse "http://h/a|b": invalid character "|" in path)"},
      {"http://h/\xc3\xa9", R"(parse "http://h/\xc3\xa9": invalid character "\xc3" in path)"},
      {"http://h/?a b", R"(parse "http://h/?a b": invalid character " " in query)"},
      {"http://h/?a%g0", R"(parse "http://h/?a%g0": invalid URL escape "%g0")"},
      {"http://h/#a#b", R"(parse "http://h/#a#b": invalid character "#" in fragment)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": invalid control character in URL)"},
      {"http://h/\"\x01\x7f", R"(parse "http://h/\"\x01\x7f": invalid control character in URL)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"a_b:c/d", R"(parse "a_b:c/d": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    Result<Uri> parsed = ParseUri(c.text);
    EXPECT_FALSE(parsed.Ok()) << c.text;
    // The port cause quotes everything from the host's end to the path: ":8090:1" with both
    // colons, but "x" without one after "[::1]".
    EXPECT_EQ(parsed.Failure().Text(), c.failure) << c.text;
  }
}

// The first ":" divides name from password, so "u::" gives "u" and ":". Escapes are resolved in
// both halves: "us%40er" becomes "us@er", though a bare "@" could not stand there.
TEST(ParseUri, ResolvesUserInformationEscapes) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://user:pa%3Ass@h/", "user", "pa:ss"},
      {"http://us%40er@h/", "us@er", ""},
      {"http://u::@h/", "u", ":"},
      {"http://:pw@h/", "", "pw"},
      {"http://h/", "", ""},
  };
  for (const Case& c : cases) {
    Result<Uri> a = ParseUri(c.text);
    ASSERT_TRUE(a.Ok()) << c.text;
    EXPECT_EQ(a->User(), c.user) << c.text;
    EXPECT_EQ(a->Password(), c.password) << c.text;
  }
  // The first element spells out std::pair so that the braced ones after it convert to the same
  // type.
  for (auto [text, port] : {std::pair{"http://h:00080/", "80"}, {"http://h:000/", "0"}, {"http://h:/", "443"}}) {
    Result<Uri> a = ParseUri(text);
    ASSERT_TRUE(a.Ok()) << text;
    // Stripping zeros leaves one digit, so "000" gives "0" and not the fallback; a lone ":" has no
    // digits and does give "443".
    EXPECT_EQ(a->PortOr("443"), port) << text;
  }
}

// RFC 3986 section 5.4: the normal examples (5.4.1), the abnormal ones (5.4.2, strict form), and
// the escapes and dot segments a redirect may carry.
TEST(ResolveUri, FollowsTheReferenceResolutionExamples) {
  struct Case {
    // What the reference lacks comes from the base: "?y" keeps the path and replaces the query,
    // "#s" keeps both. One with its own scheme takes nothing, so "http:g" stays as it is even
    // though the base is http too.
    const char* reference;
    // For "../g" the base path loses what follows its last slash, giving "/b/c/../g" and then
    // "/b/g". Steps above the root are dropped, so "../../../g" ends at "/g". An escaped "%2E%2E"
    // is no dot segment and stays.
    const char* resolved;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},

      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},

      {"/a%2Fb%20c", "http://a/a%2Fb%20c"},
      {"/../x", "http://a/x"},
      {"%2E%2E/x", "http://a/b/c/%2E%2E/x"},
      {"http://u:p@h:1/x/../y?z", "http://u:p@h:1/y?z"},
      {"//h:/../x", "http://h:/x"},
      {"HTTP://A/./B", "HTTP://A/B"},
  };
  // The expectations of the table depend on this base: its last segment "d;p" and its query show
  // what a reference keeps and what it replaces.
  Result<Uri> base = ParseUri("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.Ok());
  for (const Case& c : cases) {
    Result<Uri> resolved = ResolveUri(*base, c.reference);
    ASSERT_TRUE(resolved.Ok()) << c.reference << ": " << resolved.Failure().Text();
    EXPECT_EQ(resolved->Text(), c.resolved) << c.reference;
  }

  // This base has a host but an empty path, so there is no slash to cut at. One has to be put in,
  // or "g" would run into the host as "hg". The user information is carried over with the host.
  Result<Uri> empty = ParseUri("http://me:pw@h");
  ASSERT_TRUE(empty.Ok());
  Result<Uri> resolved = ResolveUri(*empty, "g");
  ASSERT_TRUE(resolved.Ok());
  EXPECT_EQ(resolved->Text(), "http://me:pw@h/g");
  // Going up from an empty path stops at the root instead of leaving the path empty.
  resolved = ResolveUri(*empty, "..");
  ASSERT_TRUE(resolved.Ok());
  EXPECT_EQ(resolved->Text(), "http://me:pw@h/");
  // A reference that does not parse fails with its own text in the message, not the base's.
  resolved = ResolveUri(*base, "http://127.0.0.1:8090x/next");
  EXPECT_FALSE(resolved.Ok());
  EXPECT_EQ(resolved.Failure().Text(), R"(parse "http://127.0.0.1:8090x/next": invalid port ":8090x" after host)");
}

TEST(Redacted, HidesThePasswordOfAnyText) {
  struct Case {
    // User information counts only after "//" and before the path or query: "me:pw@h" has no "//",
    // and the "@" in "/a:b@c" comes too late, so both stay unchanged.
    const char* text;
    // The mask runs from the first ":" to the last "@" of the authority, so no piece of "p@ss" is
    // left showing. An empty password is masked as well.
    const char* redacted;
  } cases[] = {
      {"http://me:hunter2@h/p", "http://me:xxxxx@h/p"},
      {"http://me:@h/", "http://me:xxxxx@h/"},
      {"http://me@h/a:b@c", "http://me@h/a:b@c"},
      {"http://h/p?u=a:b@c", "http://h/p?u=a:b@c"},
      {"http://me:p@ss@h:abc/", "http://me:xxxxx@h:abc/"},
      {"//me:pw@h", "//me:xxxxx@h"},
      {"me:pw@h", "me:pw@h"},
      {"", ""},
  };
  // The row with port "abc" would be refused by ParseUri, yet its password still has to be hidden.
  for (const Case& c : cases) EXPECT_EQ(Redacted(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace platform::http
