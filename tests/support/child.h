// Test support: a death test's child that says what failed in it.
//
//   void inAProcessOfItsOwn() {
//     ChildFailures failures;         // collects from here on, on every thread
//     if (cannotRunHere) SkipChild("why");
//     EXPECT_EQ(...);
//     failures.Exit();                // prints each failure to standard error, then ends the child
//   }
//   EXPECT_EXIT(inAProcessOfItsOwn(), ::testing::ExitedWithCode(0), "");
//
// A death test's child reports no failures of its own: the parent sees only its exit status and
// its standard error, which it shows when the status is not the one expected. Exit ends the child
// with 0 when nothing failed, else 1, without running destructors (threads the child started may
// still use what it holds).
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

class ChildFailures {
 public:
  ChildFailures() : collect_(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures_) {}
  ChildFailures(const ChildFailures&) = delete;

  [[noreturn]] void Exit() {
    for (int i = 0; i < failures_.size(); ++i) {
      const ::testing::TestPartResult& failure = failures_.GetTestPartResult(i);
      std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?", failure.line_number(),
                   failure.message());
    }
    std::_Exit(failures_.size() == 0 ? 0 : 1);
  }

 private:
  ::testing::TestPartResultArray failures_;
  ::testing::ScopedFakeTestPartResultReporter collect_;
};

// Ends the child as passed, saying why its test cannot run here.
[[noreturn]] inline void SkipChild(const std::string& why) {
  std::fprintf(stderr, "skipped: %s\n", why.c_str());
  std::_Exit(0);
}

}  // namespace testing_support
