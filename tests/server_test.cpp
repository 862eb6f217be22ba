// The HTTP server from outside: raw bytes over loopback sockets to the service's own binary,
// built over test route tables.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clients.h"
#include "tests/support/flood.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/reply.h"

namespace {

using namespace testing_support;

// Holds the server process that the tests of one suite share. The pointer is a single static for
// every fixture derived from this class, not one per fixture. That works because googletest runs
// suites one after another: each derived SetUpTestSuite fills it through start() and
// TearDownTestSuite empties it again. What the server logs therefore adds up over a whole suite,
// and a test that counts log lines has to reckon with the tests beside it.
class Served : public ::testing::Test {
 protected:
  static void start(const std::string& table, int maxOpenFiles = 0) {
    server = StartTestServer(table, {}, maxOpenFiles);
  }
  // Resetting here matters for the next suite. The assignment in start() builds the new process
  // before it lets go of the old one, so a server left in place would still be there while its
  // successor tries to come up.
  static void TearDownTestSuite() { server.reset(); }

  static std::unique_ptr<Process> server;
};
std::unique_ptr<Process> Served::server;

// Adds a peer on port 18090 beside the server. Both live for the whole suite, so the peer's record
// of requests also spans all its tests, and a test that counts calls needs a token no other test
// sends.
class Server : public Served {
 protected:
  // The identity service the "/user" route calls: it knows every token as Ana.
  static void SetUpTestSuite() {
    // The peer is listening before the server starts, so no request can reach the service while
    // its identity service is missing. The reply ignores the request, which is why a test tells
    // calls apart by the recorded token and not by the answer.
    identity = std::make_unique<Peer>([](const Received&) { return ReplyWith(200, R"({"name":"Ana"})"); }, 18090);
    start("main");
  }
  // This static function hides the one in Served, and googletest calls just this one, so the base
  // version has to be called by name or the server would outlive the suite. The server goes first
  // and the peer it calls goes last, the reverse of the set-up.
  static void TearDownTestSuite() {
    Served::TearDownTestSuite();
    identity.reset();
  }

  // How many identity calls carried the token.
  static int callsWith(const std::string& token) {
    int calls = 0;
    // The search takes in the line ends on both sides, so it matches a whole header line. Without
    // the closing one, "smuggled-1" would also count the calls made with "smuggled-10" to
    // "smuggled-16". Each comparison adds 0 or 1, so a request counts once however often it holds
    // the line.
    for (const Received& r : identity->Requests()) calls += r.head.find("\r\nAuth: " + token + "\r\n") != std::string::npos;
    return calls;
  }

  static std::unique_ptr<Peer> identity;
};
std::unique_ptr<Peer> Server::identity;

class EmptyTable : public Served {
 protected:
  static void SetUpTestSuite() { start("empty"); }
};

// The server's event loops: one per core it may run on, as this process.
int loops() {
  // A child process inherits the affinity mask, so the mask read here is also the server's. Pinned
  // to 2 cores of an 8-core machine this gives 2, where a count of the machine's cores would give
  // 8. If the call fails the answer is 1, and the result is never below 1, so sums built on it
  // stay positive.
  cpu_set_t allowed;
  int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return std::max(1, cores);
}

// Room for a few descriptors beyond the event loops' own (three per loop).
int loopDescriptors() { return 3 * loops(); }

class FewDescriptors : public Served {
 protected:
  // The limit grows with the number of loops so that the room left for connections stays the same
  // on each machine: with 2 loops it is 46, with 16 loops 88, and both leave 40 beyond the loops'
  // share.
  static void SetUpTestSuite() { start("main", 40 + loopDescriptors()); }
};

// With this table the server does come up. The bad pattern shows when a request is dispatched, so
// the failure is seen per request and not at the start.
class BrokenTable : public Served {
 protected:
  static void SetUpTestSuite() { start("broken"); }
};

// Checks the shape of the date alone: neither the names of day and month nor the time itself are
// compared with anything.
const std::regex kDate(R"(\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT)");

// The whole reply with which the server refuses a request before closing: "400 Bad Request", then
// `detail` when given.
std::string refusal(int status, const std::string& reason, const std::string& detail = "") {
  // The line serves twice, as the status line's end and as the start of the body, while `detail`
  // goes into the body alone: refusal(400, "Bad Request", ": too many Host headers") keeps
  // "HTTP/1.1 400 Bad Request" on top. The head has neither a Date nor a Content-Length line, so
  // the body ends where the connection closes and tests read it with ReadAll.
  std::string line = std::to_string(status) + " " + reason;
  return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + line +
         detail;
}

TEST_F(EmptyTable, EveryRequestGetsTheEmptyReply) {
  Reply reply = Exchange("GET /anything?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(std::regex_match(reply.headers["Date"], kDate)) << reply.raw;
  EXPECT_EQ(reply.headers["Content-Length"], "0");
  // Counting the header lines rules out extras that no other check would notice, such as a
  // Content-Type on a reply without a body.
  EXPECT_EQ(reply.headers.size(), 2u) << reply.raw;
  EXPECT_EQ(reply.body, "");

  Reply head = Exchange("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  // A HEAD reply states no length when the handler wrote nothing. When the handler did write, the
  // length appears, as for "HEAD /big/10" in FramesBodiesByLengthOrChunksOrClose, which says 10.
  EXPECT_EQ(head.headers.count("Content-Length"), 0u) << head.raw;
}

TEST_F(Server, DefaultHandlerSetAnswersByItself) {
  // The lengths of the redirect pages follow from the target: 35 bytes of fixed text plus the
  // target as escaped for HTML. "/a/c?x=1" has 8 bytes and gives 43, "/" gives 36, and
  // "/b%20c?q=<'>" grows to 22 bytes once escaped and gives 57. The Location line carries the
  // target without that escaping. In the "%2e%2e" case the path is decoded before it is cleaned,
  // so the dots climb out of "/a".
  struct Case {
    std::string request;
    std::string expected;  // the reply with its Date line taken out
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"GET * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"GET /a//b/../c?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a/c?x=1\r\n"
       "Content-Length: 43\r\n\r\n<a href=\"/a/c?x=1\">Moved Permanently</a>.\n\n"},
      {"HEAD /a/./b HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a/b\r\n\r\n"},
      {"POST //x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"},
      {"GET /a/%2e%2e/b%20c?q=<'> HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b%20c?q=<'>\r\n"
       "Content-Length: 57\r\n\r\n<a href=\"/b%20c?q=&lt;&#39;&gt;\">Moved Permanently</a>.\n\n"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {"GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /\r\n"
       "Content-Length: 36\r\n\r\n<a href=\"/\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    Connection connection;
    connection.Send(c.request);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    // ReadReply has to be told that the reply answers a HEAD, because its Content-Length, if there
    // is one, announces a body that never comes.
    std::string raw = connection.ReadReply(c.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(WithoutDate(raw), c.expected) << c.request;
  }
}

TEST_F(Server, CleanPathsReachTheFrontHandlerUnchanged) {
  // A trailing slash counts as clean and brings no redirect. The second string of the reply is the
  // path after "/vars", and in the absolute form below both strings show the path decoded, with
  // "%2F" as a slash and the query gone.
  Reply reply = Exchange("GET /vars/x/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.body, R"(["/vars/x/","/x/"])");
  Reply absolute = Exchange("GET http://example.com/vars%2Fy?z HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(absolute.body, R"(["/vars/y","/y"])");
}

TEST_F(Server, OptionsStarWithALongBodyClosesAfterTheReply) {
  Connection small;
  small.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b') +
             "GET /vars HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseReply(small.ReadReply()).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(ParseReply(small.ReadReply()).body, R"(["/vars",""])");

  Connection large;
  large.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  Reply reply = ParseReply(large.ReadReply());
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headers["Connection"], "close");
  EXPECT_TRUE(large.Closed());

  // Exactly 4 KiB is kept to; a byte more closes, however the body is framed.
  for (std::size_t size : {4096, 4097, 4200, 4500}) {
    std::string body(size, 'b');
    char chunkSize[16];
    // Chunk sizes are written in hexadecimal: 4096 becomes "1000" and 4097 becomes "1001". So the
    // two framings carry the same body and differ only in how its end is told.
    std::snprintf(chunkSize, sizeof chunkSize, "%zx", size);
    for (const std::string& framed : {"Content-Length: " + std::to_string(size) + "\r\n\r\n" + body,
                                      "Transfer-Encoding: chunked\r\n\r\n" + std::string(chunkSize) + "\r\n" + body +
                                          "\r\n0\r\n\r\n"}) {
      Connection connection;
      // The request behind the body shows what became of the connection. Up to 4096 bytes the body
      // is passed over and "/vars" is answered. Beyond that the first reply says close and the
      // second request gets nothing.
      connection.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n" + framed + "GET /vars HTTP/1.1\r\nHost: x\r\n\r\n");
      Reply options = ParseReply(connection.ReadReply());
      EXPECT_EQ(options.statusLine, "HTTP/1.1 200 OK") << size << " " << framed.substr(0, 30);
      if (size <= 4096) {
        EXPECT_EQ(options.headers.count("Connection"), 0u) << size << " " << framed.substr(0, 30);
        EXPECT_EQ(ParseReply(connection.ReadReply()).body, R"(["/vars",""])") << size << " " << framed.substr(0, 30);
      } else {
        EXPECT_EQ(options.headers["Connection"], "close") << size << " " << framed.substr(0, 30);
        EXPECT_TRUE(connection.Closed()) << size << " " << framed.substr(0, 30);
      }
    }
  }
}

TEST_F(Server, FramesBodiesByLengthOrChunksOrClose) {
  // 2048 bytes is the largest body here that is sent with its length. One byte more and the reply
  // is chunked, so the pair 2048 and 2049 pins the boundary from both sides.
  Reply atLimit = Exchange("GET /big/2048 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(atLimit.headers["Content-Length"], "2048");
  EXPECT_EQ(atLimit.body.size(), 2048u);

  Reply over = Exchange("GET /big/2049 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(over.headers.count("Content-Length"), 0u);
  EXPECT_EQ(over.headers["Transfer-Encoding"], "chunked");
  EXPECT_EQ(over.body, std::string(2049, 'x'));

  // HTTP/1.0 has no chunked coding, so a body over the length limit can end only with the
  // connection. That overrides the client's keep-alive, and the test has to read with ReadAll, as
  // nothing in the head tells where the reply ends.
  Connection old;
  old.Send("GET /big/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Reply closeDelimited = ParseReply(old.ReadAll());
  EXPECT_EQ(closeDelimited.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(closeDelimited.headers.count("Content-Length") + closeDelimited.headers.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(closeDelimited.body, std::string(3000, 'x'));

  Connection head;
  head.Send("HEAD /big/10 HTTP/1.1\r\nHost: x\r\n\r\nGET /big/1 HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply headReply = ParseReply(head.ReadReply(true));
  EXPECT_EQ(headReply.headers["Content-Length"], "10");
  EXPECT_EQ(headReply.body, "");
  EXPECT_EQ(ParseReply(head.ReadReply()).body, "x");  // nothing of the HEAD body was sent
}

TEST_F(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Connection connection;
  connection.Send("GET /vars/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /vars/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseReply(connection.ReadReply()).body, R"(["/vars/1","/1"])");
  EXPECT_EQ(ParseReply(connection.ReadReply()).body, R"(["/vars/2","/2"])");
  connection.Send("GET /vars/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Reply last = ParseReply(connection.ReadReply());
  EXPECT_EQ(last.body, R"(["/vars/3","/3"])");
  EXPECT_EQ(last.headers["Connection"], "close");
  EXPECT_TRUE(connection.Closed());

  Connection old;
  // An HTTP/1.0 connection is kept only on request, and the reply has to confirm it. The second
  // request does not ask again, so its reply closes the connection without a Connection line,
  // close being the default of that version.
  old.Send("GET /vars HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Reply kept = ParseReply(old.ReadReply());
  EXPECT_EQ(kept.headers["Connection"], "keep-alive");
  old.Send("GET /vars HTTP/1.0\r\n\r\n");
  Reply closing = ParseReply(old.ReadReply());
  EXPECT_EQ(closing.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(closing.headers.count("Connection"), 0u);
  EXPECT_TRUE(old.Closed());
}

// However the next request's bytes reach a kept-alive connection (while the request before it
// still waits in its handler, in pieces, after a pause), it is read and answered. Each reply is
// read with a bound, so a read that waits for input already there fails the case. Every case runs
// on several connections per loop in step, so that each one's reads also meet a busy loop.
TEST_F(Server, TheNextRequestIsAnsweredHoweverItsBytesArrive) {
  const std::string slowBody = R"({"method":"GET","path":"/slow/300","seen":"GET"})";
  const std::string slow = "GET /slow/300 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string first = "GET /vars/1 HTTP/1.1\r\nHost: x\r\n\r\n";
  // The cases cut this after 14 bytes, which leaves "GET /vars/2 HT": the break falls inside the
  // request line, so the first piece can be neither served nor refused by itself.
  const std::string next = "GET /vars/2 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string firstBody = R"(["/vars/1","/1"])";
  const std::string nextBody = R"(["/vars/2","/2"])";
  struct Step {
    enum { Send, Pause, Read } kind;
    std::string text;  // bytes to send, or the body the reply read must carry
  };
  // Pauses last 100 ms each. The case that sends the next request in pieces uses two of them, so
  // its second piece leaves at about 200 ms and counts on "/slow/300" still being in its handler.
  // Longer pauses would turn that case into one where the bytes come after the reply.
  const Step pause{Step::Pause, ""};  // long enough for the server to take what came before
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"pipelined while the request before waits in its handler",
       {{Step::Send, slow}, pause, {Step::Send, next}, {Step::Read, slowBody}, {Step::Read, nextBody}}},
      {"in pieces while the request before waits in its handler",
       {{Step::Send, slow},
        pause,
        {Step::Send, next.substr(0, 14)},
        pause,
        {Step::Send, next.substr(14)},
        {Step::Read, slowBody},
        {Step::Read, nextBody}}},
      {"in two pieces after the reply",
       {{Step::Send, first},
        {Step::Read, firstBody},
        {Step::Send, next.substr(0, 14)},
        pause,
        {Step::Send, next.substr(14)},
        {Step::Read, nextBody}}},
      {"after an idle pause", {{Step::Send, first}, {Step::Read, firstBody}, pause, pause, {Step::Send, next}, {Step::Read, nextBody}}},
      {"at once after the reply, many times",
       [&] {
         std::vector<Step> steps;
         for (int i = 0; i < 50; ++i) {
           steps.push_back({Step::Send, first});
           steps.push_back({Step::Read, firstBody});
         }
         return steps;
       }()},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Connection>> connections;
    // Four connections for each loop, so on 4 cores there are 16. Each step is carried out on all
    // of them before the next step begins, which keeps them at the same point of the case.
    for (int i = 0; i < 4 * loops(); ++i) connections.push_back(std::make_unique<Connection>());
    for (const Step& step : c.steps) {
      // The sleep stands outside the inner loop, so a pause happens once per step and not once per
      // connection. The inner loop then finds nothing to do for that step.
      if (step.kind == Step::Pause) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (auto& connection : connections) {
        if (step.kind == Step::Send) connection->Send(step.text);
        if (step.kind == Step::Read) {
          // A fatal check, since after a missing or wrong reply the later reads on the connection
          // would be compared with the wrong step.
          ASSERT_EQ(ParseReply(connection->ReadReply()).body, step.text) << c.name;
        }
      }
    }
    // Every reply has been read by now, so anything still readable would be a surplus one, for
    // example a request that was answered twice.
    for (auto& connection : connections) EXPECT_FALSE(connection->Readable()) << c.name;
  }
}

TEST_F(Server, UnreadBodiesAreNeverTakenForTheNextRequest) {
  Connection connection;
  connection.Send("POST /vars HTTP/1.1\r\nHost: x\r\nContent-Length: 38\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  connection.Send("POST /vars HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  connection.Send("GET /vars/after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseReply(connection.ReadReply()).body, R"(["/vars",""])");
  EXPECT_EQ(ParseReply(connection.ReadReply()).body, R"(["/vars",""])");
  EXPECT_EQ(ParseReply(connection.ReadReply()).body, R"(["/vars/after","/after"])");

  Connection echo;
  echo.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(ParseReply(echo.ReadReply()).body, "abcde");
  // The head goes out without its body, and the test reads the interim reply before it sends
  // "xyz". If the server waited for the body first, neither side would move. The final reply can
  // come only after the three bytes are there.
  echo.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(echo.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
  echo.Send("xyz");
  EXPECT_EQ(ParseReply(echo.ReadReply()).body, "xyz");

  // A body too large to drain closes the connection after the reply.
  Connection large;
  // Only 300000 of the 10000000 announced bytes are ever sent, so the server has to reply and
  // close without waiting for the rest.
  large.Send("POST /vars HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(300000, 'b'));
  Reply reply = ParseReply(large.ReadReply());
  EXPECT_EQ(reply.headers["Connection"], "close");
  EXPECT_TRUE(large.Closed());
}

TEST_F(Server, RejectsMalformedAndAmbiguousRequestsAndCloses) {
  const std::string badRequest = refusal(400, "Bad Request");
  struct Case {
    std::string request;
    std::string expected;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", badRequest},
      {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", badRequest},
      {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", badRequest},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", badRequest},
      {"GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", badRequest},
      {"G@T /a HTTP/1.1\r\nHost: x\r\n\r\n", badRequest},
      {"GET /a HTTP/2.5\r\nHost: x\r\n\r\n", badRequest},
      {"GET /a HTTP/1.1\r\nBad Header: x\r\n\r\n", badRequest},
      {"GET /a HTTP/1.1\r\n\r\n", badRequest + ": missing required Host header"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", badRequest + ": too many Host headers"},
  };
  for (const Case& c : cases) {
    Connection connection;
    connection.Send(c.request);
    // Compared without WithoutDate on purpose: these refusals carry no Date line, and one that
    // appeared would fail the case.
    EXPECT_EQ(connection.ReadAll(), c.expected) << c.request;
  }
  Connection chunks;
  chunks.Send("POST /vars HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_TRUE(chunks.Closed());
}

TEST_F(Server, TransferEncodingMustEndInChunkedOrTheRequestIsRefused) {
  const std::string badRequest = refusal(400, "Bad Request");
  const std::string notImplemented = refusal(501, "Not Implemented");
  // The cases fall in two groups. With chunked as the last coding and something else before it or
  // attached to it, the body's end could be found but the coding is not supported, hence 501;
  // "identity, Chunked" shows that case does not matter. With any other ending, an empty list,
  // chunked twice, or a Content-Length beside the coding, the end of the body is in doubt, hence
  // 400.
  struct Case {
    std::string head;  // what follows the request line "POST /vars HTTP/1.1", up to the blank line
    std::string body;
    std::string expected;  // the whole reply, its Date line taken out
  } cases[] = {
      {"Host: x\r\nTransfer-Encoding: xchunked", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: identity", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: gzip", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: chunked, identity", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: chunked, x", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: x chunked", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: ", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: ,", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: chunked, chunked", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: ch@nked", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 49", "", badRequest},
      {"Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: gzip", "", badRequest},
      {"Host: x\r\nTransfer-Encoding: gzip, chunked", "", notImplemented},
      {"Host: x\r\nTransfer-Encoding: chunked;q=1", "", notImplemented},
      {"Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked", "", notImplemented},
      {"Host: x\r\nTransfer-Encoding: identity, Chunked", "", notImplemented},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A request placed after the head, in the same write: read as a body-less request's successor,
    // it would reach the identity service.
    std::string token = "smuggled-" + std::to_string(++round);
    Connection connection;
    connection.Send("POST /vars HTTP/1.1\r\n" + c.head + "\r\n\r\n" + c.body + "GET /user HTTP/1.1\r\nHost: x\r\nAuth: " +
                    token + "\r\n\r\n");
    // ReadAll returns once the connection has closed, so the count of identity calls below is
    // taken after the server has finished with it, not while a second request might still be on
    // its way.
    EXPECT_EQ(WithoutDate(connection.ReadAll()), c.expected) << c.head;
    EXPECT_TRUE(connection.Closed()) << c.head;
    EXPECT_EQ(callsWith(token), 0) << c.head;
  }

  // HTTP/1.0 knows no transfer codings: a chunked request is served, then the connection closes.
  Connection old;
  old.Send("POST /vars HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
           "GET /user HTTP/1.1\r\nHost: x\r\nAuth: smuggled-old\r\n\r\n");
  EXPECT_EQ(WithoutDate(old.ReadAll()),
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n[\"/vars\",\"\"]");
  EXPECT_TRUE(old.Closed());
  EXPECT_EQ(callsWith("smuggled-old"), 0);

  // Plain chunked keeps the connection, and the request after the body is served: so the checks
  // above would see a call that got through.
  Connection chunked;
  chunked.Send("POST /vars HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
               "GET /user HTTP/1.1\r\nHost: x\r\nAuth: after-chunked\r\n\r\n");
  EXPECT_EQ(ParseReply(chunked.ReadReply()).body, R"(["/vars",""])");
  EXPECT_EQ(ParseReply(chunked.ReadReply()).body, "Ana");
  EXPECT_EQ(callsWith("after-chunked"), 1);
}

TEST_F(Server, ProtocolDetailsOfTheRequestHead) {
  const std::string vars = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n[\"/vars\",\"\"]";
  struct Case {
    std::string request;
    std::string expected;  // everything the server sends until it closes, Date lines taken out
  } cases[] = {
      // A Host value holds no blank.
      {"GET /vars HTTP/1.1\r\nHost: a b\r\n\r\n",
       refusal(400, "Bad Request", ": malformed Host header")},
      {"GET /vars HTTP/1.0\r\nHost: a\tb\r\n\r\n",
       refusal(400, "Bad Request", ": malformed Host header")},
      {"GET /vars HTTP/1.1\r\nHost: [::1]:8081\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 12\r\n\r\n"
       "[\"/vars\",\"\"]"},
      // A later major version is not spoken here; an unknown one is malformed.
      {"GET /vars HTTP/2.0\r\nHost: x\r\n\r\n",
       refusal(505, "HTTP Version Not Supported")},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       refusal(505, "HTTP Version Not Supported")},
      // An HTTP/1.0 client does not wait for an interim reply: its expectation is ignored.
      {"POST /echo HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nxyz",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nxyz"},
      {"POST /echo HTTP/1.0\r\nContent-Length: 3\r\nExpect: something\r\n\r\nxyz",
       refusal(417, "Expectation Failed")},
      // A later minor version is served as HTTP/1.1; a version of two digits is no version.
      {"GET /vars HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 12\r\n\r\n"
       "[\"/vars\",\"\"]"},
      {"GET /vars HTTP/1.9\r\n\r\n", refusal(400, "Bad Request", ": missing required Host header")},
      {"GET /vars HTTP/1.10\r\nHost: x\r\n\r\n", refusal(400, "Bad Request")},
      // Lines ended by LF alone, some or all, never end the head: refused at once, not waited on.
      {"GET /vars HTTP/1.1\nHost: x\n\n", refusal(400, "Bad Request")},
      {"GET /vars HTTP/1.1\r\nHost: x\n\n", refusal(400, "Bad Request")},
      {"GET /vars HTTP/1.1\r\nHost: x\r\n\n", refusal(400, "Bad Request")},
      {"GET /vars HTTP/1.1\nHost: x\r\n\r\n", refusal(400, "Bad Request")},
      {"\nGET /vars HTTP/1.1\r\nHost: x\r\n\r\n", refusal(400, "Bad Request")},
      {"GET /vars HTTP/1.1\r\nHost: x\r\nX-Folded: a\n b\r\n\r\n", refusal(400, "Bad Request")},
      // ... also in a pipelined request after one served; a body may hold any bytes.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\na\n\nbGET /vars HTTP/1.1\nHost: x\n\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\na\n\nb" + refusal(400, "Bad Request")},
      // Empty lines before a request line are passed over, also between pipelined requests.
      {"\r\nGET /vars HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r\nGET /vars HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       vars + "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 12\r\n\r\n"
              "[\"/vars\",\"\"]"},
  };
  // Each case is read until the server closes, so each must bring about a close: by a refusal, by
  // "Connection: close", or by HTTP/1.0 without keep-alive. A new case that leaves the connection
  // open would have nothing to end its reply.
  for (const Case& c : cases) {
    Connection connection;
    connection.Send(c.request);
    EXPECT_EQ(WithoutDate(connection.ReadAll()), c.expected) << c.request;
  }

  // An empty line sent on its own, then the request.
  Connection slow;
  // The two sends make up "\r\n\r\n", the same four bytes that end a head, with the first line end
  // split between them. They have to be passed over as two empty lines and not taken for the end
  // of an empty head. The sleep lets the server read them before the request arrives.
  slow.Send("\r");
  slow.Send("\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  slow.Send("GET /vars HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseReply(slow.ReadReply()).body, R"(["/vars",""])");
}

// Heads that arrive one byte at a time, so that every line end and the head's end fall across
// reads, get the replies they get when sent whole.
TEST_F(Server, HeadsSplitAtEveryByteReadAsWhole) {
  const std::string vars = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                           "Content-Length: 12\r\n\r\n[\"/vars\",\"\"]";
  struct Case {
    std::string request;
    std::string expected;  // everything until the close, Date lines taken out
  } cases[] = {
      {"\r\nGET /vars HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\nConnection: close\r\n\r\n", vars},
      {"GET /vars HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n", vars},
      {"GET /vars HTTP/1.1\nHost: x\nConnection: close\n\n", refusal(400, "Bad Request")},
      {"GET /vars HTTP/1.1\r\nHost: x\r\nConnection: close\n\r\n", refusal(400, "Bad Request")},
      {"GET /vars HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\n", refusal(400, "Bad Request")},
  };
  for (const Case& c : cases) {
    Connection connection;
    // The short sleep keeps the bytes from being gathered into one read. In the cases with a bare
    // LF the server may refuse while the rest is still being sent, and the whole refusal must
    // reach the client even so.
    for (char byte : c.request) {
      connection.Send(std::string(1, byte));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(WithoutDate(connection.ReadAll()), c.expected) << c.request;
  }
}

TEST_F(Server, FoldedHeaderLinesCountLikeOneLine) {
  // A fold and the blanks around it become one space, and a piece with nothing in it adds none. In
  // the second case "a " and "\t \tb  " and "   c" give "a b c". In the third, the empty start and
  // the blank line in the middle vanish, which leaves "a b" with a single space. The long values
  // make the folds fall far apart in the input.
  struct Case {
    std::string lines;  // the X-Folded line as sent
    std::string value;  // as the handler reads it
  } cases[] = {
      {"X-Folded: a\r\n b", "a b"},
      {"X-Folded:  a \r\n\t \tb  \r\n   c", "a b c"},
      {"X-Folded:\r\n  a\r\n \r\n b", "a b"},
      {"X-Folded: " + std::string(5000, 'v') + "\r\n " + std::string(5000, 'w'),
       std::string(5000, 'v') + " " + std::string(5000, 'w')},
      {"X-Folded: a\r\n " + std::string(200 * 1024, 'v'), "a " + std::string(200 * 1024, 'v')},
  };
  for (const Case& c : cases) {
    // The line after the folded one makes sure that the folded value ends where it should: if it
    // ran on, "X-After: 1" would show up in the body. The check below the loop reads that
    // following line's own value.
    Reply reply = Exchange("GET /header/X-Folded HTTP/1.1\r\nHost: x\r\n" + c.lines + "\r\nX-After: 1\r\n\r\n");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << c.lines.substr(0, 40);
    EXPECT_EQ(reply.body, c.value) << c.lines.substr(0, 40);
  }
  EXPECT_EQ(Exchange("GET /header/X-After HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\nX-After: 1\r\n\r\n").body, "1");

  // The head's limit holds for folded lines as for any.
  Connection tooLarge;
  // The value alone has 1056768 bytes, which is more than the 1052672 that
  // TheHeadLimitIsExactToTheByte gives as the limit for the whole head.
  tooLarge.Send("GET /vars HTTP/1.1\r\nHost: x\r\nX-Big: a\r\n " + std::string((1 << 20) + 8192, 'v') + "\r\n\r\n");
  EXPECT_EQ(tooLarge.ReadAll(), refusal(431, "Request Header Fields Too Large"));
}

TEST_F(Server, TakesHeadsUpToOneMebibyteAndAnswers431Beyond) {
  Reply big = Exchange("GET /vars HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'v') + "\r\n\r\n");
  EXPECT_EQ(big.statusLine, "HTTP/1.1 200 OK");

  std::string many = "GET /vars HTTP/1.1\r\nHost: x\r\n";
  // Fifteen lines of about 65 kB bring the head to some 975 kB, just under a mebibyte. The case
  // above it reaches its size in a single line, this one in many.
  for (int i = 0; i < 15; ++i) many += "X-Part-" + std::to_string(i) + ": " + std::string(65000, 'v') + "\r\n";
  EXPECT_EQ(Exchange(many + "\r\n").statusLine, "HTTP/1.1 200 OK");

  Connection tooLarge;
  tooLarge.Send("GET /vars HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 8192, 'v') + "\r\n\r\n");
  EXPECT_EQ(tooLarge.ReadAll(), refusal(431, "Request Header Fields Too Large"));
}

// A head of exactly the limit is taken and one byte more is not, whatever its line ends: a line
// ended by LF alone within the limit gets 400, past it the head is too large.
TEST_F(Server, TheHeadLimitIsExactToTheByte) {
  // This is 1052672 bytes, and it counts the whole head: the empty line in front, the request line
  // and the final blank line included.
  constexpr std::size_t kLimit = (1u << 20) + 4096;
  const std::string start = "\r\nGET /vars HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: ";
  // `start`, then "v" up to `size` bytes with `end` as the last of them.
  auto head = [&](std::size_t size, const std::string& end) {
    // The filler makes up whatever the fixed parts leave. `start` has 57 bytes, so a head of the
    // limit's size that ends in "\r\n\r\n" holds 1052611 times "v". `size` must be at least the
    // length of both parts, or the unsigned subtraction wraps round.
    return start + std::string(size - start.size() - end.size(), 'v') + end;
  };
  const std::string vars = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                           "Content-Length: 12\r\n\r\n[\"/vars\",\"\"]";
  // The last case puts the limit inside a line end: the byte at the limit is the CR, and the LF is
  // the first one past it. The head is not complete within the limit, so it is too large, although
  // its form is correct.
  struct Case {
    std::string request;
    std::string expected;
  } cases[] = {
      {head(kLimit, "\r\n\r\n"), vars},
      {head(kLimit + 1, "\r\n\r\n"), refusal(431, "Request Header Fields Too Large")},
      {head(kLimit, "\n"), refusal(400, "Bad Request")},
      {head(kLimit + 1, "\n"), refusal(431, "Request Header Fields Too Large")},
      {head(kLimit, "\r") + "\n\r\n", refusal(431, "Request Header Fields Too Large")},
  };
  for (const Case& c : cases) {
    Connection connection;
    connection.Send(c.request);
    EXPECT_EQ(WithoutDate(connection.ReadAll()), c.expected) << c.request.size() << " bytes";
  }
}

// Whatever a client sends after a request that ends its connection is read and dropped while the
// replies go out: they arrive whole and the stream ends cleanly. A close over unread input would
// reset the connection instead, and a reset destroys what is still queued. So that something is
// queued, each case follows a pipelined request for a large reply, and the client waits before it
// reads.
TEST_F(Server, RepliesBeforeAClosingOneArriveWholeWhateverFollowsThem) {
  const std::string first = "GET /big/1000000 HTTP/1.1\r\nHost: x\r\n\r\n";
  // f4240 is 1000000 in hexadecimal, and 186a0 below is 100000. The comparison therefore also
  // fixes that each of these bodies is sent as one chunk.
  const std::string firstReply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nf4240\r\n" + std::string(1000000, 'x') + "\r\n0\r\n\r\n";
  const std::string more(2 << 20, 'j');  // sent after the request, never read as a request
  const std::string big(100000, 'x');
  const std::string bigChunked = "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" + big + "\r\n0\r\n\r\n";
  // The announced lengths are larger than what is sent. A Content-Length of 3000000 is followed by
  // `more`, which is 2097152 bytes, and the form case sends 10485761 plus 2097152 of its 20000000.
  // So the server cannot reach the end of these bodies and has to decide to close before that. The
  // failing handler expects "", which means that the reply before it still arrives whole.
  struct Case {
    std::string name;
    std::string request;   // `first` comes before it, `more` after it
    std::string expected;  // what follows the first reply until the close, Date lines taken out
  } cases[] = {
      {"OPTIONS * with a body over 4 KiB", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"a bad chunk size after the handler replied",
       "POST /big/100000 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n" + bigChunked},
      {"a body too long to drain after the handler",
       "POST /big/100000 HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n" + bigChunked},
      {"a body over the form limit",
       "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 20000000\r\n\r\n" + std::string((10 << 20) + 1, 'a'),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 41\r\n\r\n"
       "[\"a: none\",\"error: http: POST too large\"]"},
      {"a refused framing", "POST /vars HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       refusal(400, "Bad Request")},
      {"a head over the limit", "GET /vars HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 8192, 'v'),
       refusal(431, "Request Header Fields Too Large")},
      {"an expectation not met", "POST /vars HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\nExpect: x\r\n\r\n",
       refusal(417, "Expectation Failed")},
      {"a close-delimited reply", "GET /big/100000 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n" + big},
      {"a failing handler", "GET /fail HTTP/1.1\r\nHost: x\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    Flood flood(first + c.request + more);
    ASSERT_TRUE(flood.Ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Heard heard = flood.ReadToEnd();
    std::string got = WithoutDate(heard.bytes);
    // The strings run to a megabyte or more, so they are compared inside EXPECT_TRUE, which does
    // not print them. The message gives the sizes and at most 300 bytes after the first reply.
    EXPECT_TRUE(got == firstReply + c.expected)
        << c.name << ": " << got.size() << " bytes of " << firstReply.size() + c.expected.size() << "; after the first reply: "
        << (got.starts_with(firstReply) ? got.substr(firstReply.size(), 300) : "(the first reply is cut)");
    // Complete bytes are not enough: a reset can still come after the last of them, and only the
    // way the stream ended shows that.
    EXPECT_EQ(heard.end, kEndOfStream) << c.name;
  }
}

TEST_F(Server, AFailingHandlerClosesOnlyItsConnection) {
  Connection failing;
  failing.Send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(failing.ReadAll(), "");
  Reply next = Exchange("GET /vars HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  std::regex line(R"(\d{2}:\d{2}:\d{2} http: panic serving 127\.0\.0\.1:\d+: handler failed on purpose\n 0# )");
  // The log line reaches the test by another way than the close does, so it may come later, and
  // the test waits for it. The text is searched again afterwards, so that a line that never came
  // fails the test and shows the log.
  std::string err = server->StderrWhen([&](const std::string& e) { return std::regex_search(e, line); });
  EXPECT_TRUE(std::regex_search(err, line)) << err;
}

}  // namespace

namespace {

using namespace testing_support;

class ErrorTable : public Served {
 protected:
  static void SetUpTestSuite() { start("errors"); }
};

TEST_F(ErrorTable, RepliesWithTheErrorListAsJson) {
  const std::string document =
      R"({"errors":[{"type":"invalid_parameter","parameter":"username","message":"Usuário não disponível"},)"
      R"({"type":"internal_error","message":"Ocorreu um erro interno"}]})";
  Connection connection;
  connection.Send("GET /orders?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The length compared below is document.size(), which counts bytes and not letters. The "á", "ã"
  // and "í" in the first message take two bytes each in UTF-8, so a length counted in letters
  // would cut the reply three bytes short. The second error has no parameter, and its key is left
  // out and not sent empty.
  std::string raw = connection.ReadReply();
  EXPECT_EQ(WithoutDate(raw),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(document.size()) + "\r\n\r\n" + document);

  // A path holding a line feed is taken by no route: the empty reply.
  Reply lineFeed = Exchange("GET /a%0Ab HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(lineFeed.headers["Content-Length"], "0");
  EXPECT_EQ(lineFeed.headers.count("Content-Type"), 0u);
}

TEST_F(BrokenTable, AnInvalidPatternClosesEveryRequestAfterTheRoutesBeforeIt) {
  // Two requests show that the failure repeats: the second is closed and logged just like the
  // first, not answered from some state that the first one left behind.
  for (int i = 0; i < 2; ++i) {
    Connection connection;
    connection.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(connection.ReadAll(), "");
  }
  // Unescaped, the text looked for is: regexp: Compile(`(?m)\/(`): missing ): and so on. The
  // table's pattern is just an opening parenthesis after the slash.
  std::regex line(R"(http: panic serving 127\.0\.0\.1:\d+: regexp: Compile\(`\(\?m\)\\/\(`\): missing \): )");
  auto count = [&](const std::string& e) {
    return std::distance(std::sregex_iterator(e.begin(), e.end(), line), std::sregex_iterator());
  };
  std::string err = server->StderrWhen([&](const std::string& e) { return count(e) >= 2; });
  // Waiting stops at two or more, while the check asks for exactly two, so an extra line fails it.
  // The log belongs to the whole suite, so another test on this fixture that sends requests would
  // change the count.
  EXPECT_EQ(count(err), 2) << err;
}

TEST_F(Server, TwoTakenRoutesWriteIntoOneReply) {
  Reply reply = Exchange("GET /twice HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first route's status and header lines stand, because the head is settled by then. What the
  // second adds to the body is appended, its X-Second line is absent, and its status shows up only
  // as the log line searched for below.
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(reply.headers["X-First"], "1");
  EXPECT_EQ(reply.headers.count("X-Second"), 0u);
  EXPECT_EQ(reply.body, "first;second;");
  const std::string superfluous = "http: superfluous response.WriteHeader call";
  std::string err = server->StderrWhen([&](const std::string& e) { return e.find(superfluous) != std::string::npos; });
  EXPECT_NE(err.find(superfluous), std::string::npos) << err;
}

TEST_F(Server, WritesHeaderLinesInNameOrder) {
  Connection connection;
  connection.Send("GET /headers HTTP/1.1\r\nHost: x\r\n\r\n");
  // Two values of one name stay two lines, in the order they were given. Content-Length is outside
  // the sorting: it comes after "Zeta", so it belongs to the server's own closing lines and not to
  // the handler's.
  EXPECT_EQ(WithoutDate(connection.ReadReply()),
            "HTTP/1.1 200 OK\r\nAlpha: a\r\nX-Multi: 1\r\nX-Multi: 2\r\nZeta: z\r\nContent-Length: 2\r\n\r\nok");
}

TEST_F(Server, WritesTheStatusLineAndValuesAsOneLineEach) {
  struct Case {
    int status;
    std::string statusLine;
    std::string length;  // the Content-Length line, if any
  } cases[] = {
      {200, "HTTP/1.1 200 OK", "Content-Length: 0\r\n"},
      {404, "HTTP/1.1 404 Not Found", "Content-Length: 0\r\n"},
      {204, "HTTP/1.1 204 No Content", ""},
      {299, "HTTP/1.1 299 status code 299", "Content-Length: 0\r\n"},
  };
  // All cases share one connection, which tests the framing too: the 204 has neither a length nor
  // a body, and the reply for 299 must start right after it. A status without a known name gets
  // the text "status code" and its number.
  Connection connection;
  for (const Case& c : cases) {
    connection.Send("GET /status/" + std::to_string(c.status) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(WithoutDate(connection.ReadReply()), c.statusLine + "\r\nX-Lines: a b c  \r\n" + c.length + "\r\n");
  }
}

TEST_F(Server, TheHandlersFramingLinesGiveWayToTheBodysOwn) {
  // A length given by the handler is dropped even when it is right: in the second case
  // Content-Length comes after "B: 1", as the server's own line does. In the last two cases the
  // names differ only in case and count as the same line, and the first one given decides, so
  // "close" in second place has no effect.
  struct Case {
    std::string query;     // the handler's lines
    std::string expected;  // the reply with its Date line taken out
    bool closes;
  } cases[] = {
      {"Content-Length=7&A=1", "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 2\r\n\r\nok", false},
      {"Content-Length=2&B=1", "HTTP/1.1 200 OK\r\nB: 1\r\nContent-Length: 2\r\n\r\nok", false},
      {"Transfer-Encoding=chunked&Z=1", "HTTP/1.1 200 OK\r\nZ: 1\r\nContent-Length: 2\r\n\r\nok", false},
      {"Connection=keep-alive&connection=close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"connection=CLOSE&Connection=keep-alive", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       true},
  };
  for (const Case& c : cases) {
    Connection connection;
    connection.Send("GET /lines?" + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(WithoutDate(connection.ReadReply()), c.expected) << c.query;
    // When a close is expected the wait can end as soon as it comes, so its limit is generous.
    // When none is expected the wait has to run to its end, so it is kept at 200 ms.
    EXPECT_EQ(connection.Closed(std::chrono::milliseconds(c.closes ? 5000 : 200)), c.closes) << c.query;
  }
}

TEST_F(Server, AValueWithoutJsonFormGivesThe500TextReply) {
  Connection connection;
  connection.Send("GET /inf HTTP/1.1\r\nHost: x\r\n\r\n");
  // The error text takes the place of the JSON reply as a whole, status and type included. Its
  // length of 29 counts the newline at the end.
  EXPECT_EQ(WithoutDate(connection.ReadReply()),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 29\r\n\r\njson: unsupported value: inf\n");
}

TEST_F(Server, EachConcurrentDispatchSeesItsOwnRequest) {
  const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"};
  auto failures = EachClient(64, [&](int i, Connection& connection) -> std::string {
    std::string method = methods[i % 7];
    for (int round = 0; round < 3; ++round) {
      // The number in the path varies with client and round, from 0 to 39, so that requests
      // overlap and finish in a mixed order. Client 3, for example, asks for 21, 34 and 7.
      std::string path = "/slow/" + std::to_string((i * 7 + round * 13) % 40);
      connection.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
      Reply reply = ParseReply(connection.ReadReply());
      std::string expected = R"({"method":")" + method + R"(","path":")" + path + R"(","seen":")" + method + R"("})";
      // The body names the method twice, as "method" and as "seen", and both have to be the one
      // this client sent. A request mixed up with another one would show in either. The text goes
      // back to the caller, where an empty string means that all three rounds were right.
      if (reply.body != expected) return reply.raw + " expected " + expected;
    }
    return "";
  });
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

// Connections that all come from one thread start on one loop and are spread over the others
// between their requests; what a client sent meanwhile is answered on the loop it moved to, in
// order, and nothing is lost or answered twice.
TEST_F(Server, ConnectionsFromOneThreadAreSpreadOverTheLoopsWithoutLosingARequest) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // one source of connections
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 8 * loops(); ++i) connections.push_back(std::make_unique<Connection>());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      std::string path = "/vars/" + std::to_string(i) + "-" + std::to_string(round);
      connections[i]->Send("GET " + path + "a HTTP/1.1\r\nHost: x\r\n\r\nGET " + path + "b HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      std::string tail = std::to_string(i) + "-" + std::to_string(round);
      EXPECT_EQ(ParseReply(connections[i]->ReadReply()).body, R"(["/vars/)" + tail + R"(a","/)" + tail + R"(a"])");
      EXPECT_EQ(ParseReply(connections[i]->ReadReply()).body, R"(["/vars/)" + tail + R"(b","/)" + tail + R"(b"])");
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(SanitizerReports(server->Stderr()), "") << server->Stderr();
}

}  // namespace

namespace {

using namespace testing_support;

TEST_F(FewDescriptors, AcceptErrorsAreLoggedAndRetriedUntilDescriptorsFree) {
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 60 + loopDescriptors(); ++i) held.push_back(std::make_unique<Connection>());
  std::regex line(R"(http: Accept error: accept tcp [^ ]+:8081: accept4: Too many open files; retrying in (\d+m?s)\n)");
  std::vector<std::string> delays;
  std::string err;
  // Wait (boundedly) until the accept loop has run out of descriptors and backed off twice in a
  // row. An accept may succeed in between (a connection of the server's closed), which starts the
  // back-off again at 5ms.
  auto doubled = [&] { return std::find(delays.begin(), delays.end(), "10ms") != delays.end(); };
  for (int i = 0; i < 1000 && !doubled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    err = server->Stderr();
    delays.clear();
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
      delays.push_back((*it)[1]);
  }
  held.clear();
  Reply reply = Exchange("GET /vars/after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.body, R"(["/vars/after","/after"])");
  ASSERT_TRUE(doubled()) << err;
  EXPECT_EQ(delays[0], "5ms");
  EXPECT_EQ(*(std::find(delays.begin(), delays.end(), "10ms") - 1), "5ms") << err;
  EXPECT_EQ(SanitizerReports(server->Stderr()), "") << server->Stderr();
}

}  // namespace
