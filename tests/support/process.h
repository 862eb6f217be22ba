// Test support: child processes and raw HTTP over loopback sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The path of a built program, from ROTA_BUILD_DIR.
std::string BuiltProgram(const std::string& name);

// An environment variable the test script sets, or fails the test.
std::string Setting(const std::string& name);

// The settings under which the service starts against the test database.
std::map<std::string, std::string> ServiceEnvironment();

// A whole file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Where a child's standard output goes: a file, or a pipe that the test reads only when it chooses.
enum class StdoutTo { File, Pipe };
// Where its standard error goes: a file; a pipe that the test reads only when it chooses; or such a
// pipe already full when the child starts, so that the child's first write to it waits.
enum class StderrTo { File, Pipe, FullPipe };

struct ChildSettings {
  int maxOpenFiles = 0;  // when not 0, the descriptors the process may hold
  // When not 0, the threads the process may have: it then runs as the user "nobody" (65534), whose
  // limit holds where root's does not. Needs the test to run as root.
  int maxThreads = 0;
  StdoutTo stdoutTo = StdoutTo::File;
  StderrTo stderrTo = StderrTo::File;
};

// A child process whose standard output and error go to files (or to pipes).
class Process {
 public:
  // `maxOpenFiles`, when not 0, limits the descriptors the process may hold.
  Process(const std::string& program, const std::map<std::string, std::string>& env, int maxOpenFiles = 0,
          StdoutTo stdoutTo = StdoutTo::File);
  Process(const std::string& program, const std::map<std::string, std::string>& env, const ChildSettings& settings);
  ~Process();  // ends the process if it still runs
  Process(const Process&) = delete;

  // The exit status (128 + signal for a signal), waiting at most `limit`; nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Stop();  // SIGTERM, then waits
  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error once `ready` holds for it, or as it is when `limit` passes: the service's output
  // writer may put a line there just after the reply it belongs to.
  std::string StderrWhen(const std::function<bool(const std::string&)>& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // True once standard error holds `text`, false when `limit` passes first.
  bool Logged(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  pid_t Pid() const { return pid_; }
  // With StdoutTo::Pipe: reads the pipe until `bytes` more came or `limit` passed.
  std::string ReadStdoutPipe(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // With StderrTo::Pipe or FullPipe: the same for standard error; the bytes that filled the pipe
  // are read first and not handed back.
  std::string ReadStderrPipe(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int stdoutPipe_ = -1;  // the read end, with StdoutTo::Pipe
  int stderrPipe_ = -1;  // the read end, with StderrTo::Pipe or FullPipe
  std::size_t stderrFill_ = 0;  // bytes the test put there before the child started, not yet read
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// The peak resident memory of process `pid` so far (VmHWM), in KiB; nothing where it cannot be read.
std::optional<long> PeakResidentKiB(pid_t pid);

// Gives the calling process (and the children it starts afterwards) name-lookup files of its own:
// /etc/resolv.conf and /etc/hosts with the texts given, in a private mount namespace. Linux only;
// false, with the reason in `why`, where that cannot be done here.
bool UsePrivateNameFiles(const std::string& resolvConf, const std::string& hosts, std::string& why);

// Waits until something accepts on 127.0.0.1:`port`; false if `process` ends first or time runs out.
bool WaitForPort(int port, Process& process, std::chrono::milliseconds limit = std::chrono::seconds(20));

// UBSan's reports in a process's standard error, a line each, less those of its vptr check, which
// misfires in a process out of descriptors (a child run with `maxOpenFiles` goes on past its
// reports); empty when there are none, as always in a build without UBSan.
std::string SanitizerReports(const std::string& err);

// The service's main over the test route table `table`, against the test database with `extra`
// settings added, once it accepts on 8081 (a test failure is recorded when it does not).
std::unique_ptr<Process> StartTestServer(const std::string& table, const std::map<std::string, std::string>& extra = {},
                                         int maxOpenFiles = 0);
bool PortOpen(int port);

// A connected socket to 127.0.0.1:`port`, or -1.
int ConnectToLoopback(int port);

// A raw TCP connection to 127.0.0.1:port.
class Connection {
 public:
  explicit Connection(int port = 8081);
  ~Connection();
  Connection(const Connection&) = delete;
  bool Ok() const { return fd_ >= 0; }

  void Send(const std::string& bytes);
  // One reply: its head and body, framed by Content-Length, chunking or the close. `head` true for
  // replies to HEAD (no body). Empty when the connection closed before a reply.
  std::string ReadReply(bool head = false);
  // Everything until the peer closes (or `limit` passes).
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the peer has closed the connection (after reading whatever is left).
  bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when bytes wait to be read (or the peer closed), within `limit`.
  bool Readable(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  void ShutdownSend();

 private:
  bool fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::string pending_;
};

struct Reply {
  std::string statusLine;
  std::map<std::string, std::string> headers;  // canonical names, last value
  std::string body;                            // de-chunked
  std::string raw;
};
Reply ParseReply(const std::string& raw);

// Sends `request` on a new connection and reads one reply.
Reply Exchange(const std::string& request, int port = 8081);

}  // namespace testing_support
