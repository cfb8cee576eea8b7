#pragma once
// What every back end owes a thread waiting for a main-thread job when the event loop ends first:
// the wait ends with EventLoopEnded.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "shell/backend.h"
#include "test-files/test_files.h"

namespace vk::shell::testing {

// A back end that tells when a job has been posted to it; all else is the wrapped one's.
class PostWatch : public Backend {
 public:
  explicit PostWatch(Backend& inner) : inner_(inner) {}

  void attach(Host& host) override { inner_.attach(host); }
  std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) override {
    return inner_.create_window(config);
  }
  bool is_main_thread() const override { return inner_.is_main_thread(); }
  bool post(std::function<void()> job) override {
    const bool posted = inner_.post(std::move(job));
    posted_.set_value();
    return posted;
  }
  void end_jobs() override { inner_.end_jobs(); }
  int run(std::function<void()> started) override { return inner_.run(std::move(started)); }
  void quit(int code) override { inner_.quit(code); }

  // Whether a job was posted within the test's time limit (post once only).
  bool posted_in_time() { return posted_future_.wait_for(test_files::wait_limit()) == std::future_status::ready; }

 private:
  Backend& inner_;
  std::promise<void> posted_;
  std::future<void> posted_future_ = posted_.get_future();
};

// Another thread asks for a job on the main thread while the main thread, still in the loop's
// first job, ends the loop once that job is queued: the loop ends before the job runs.
inline void expect_a_job_queued_at_the_loop_end_fails_its_caller(Backend& backend) {
  PostWatch watched(backend);
  std::promise<std::expected<int, Error>> outcome;
  auto answer = outcome.get_future();
  std::thread caller;
  const int status = backend.run([&] {
    caller = std::thread([&] { outcome.set_value(call_on_main_thread(watched, [] { return 7; })); });
    EXPECT_TRUE(watched.posted_in_time()) << "the caller's job was not posted";
    backend.quit(0);
  });
  EXPECT_EQ(status, 0);
  if (answer.wait_for(test_files::wait_limit()) != std::future_status::ready) {
    ADD_FAILURE() << "call_on_main_thread still waits for its job after the loop ended";
    // Nothing but the process's end ends the caller's thread now.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  caller.join();
  const auto result = answer.get();
  ASSERT_FALSE(result) << "the job ran after the loop ended: " << *result;
  EXPECT_EQ(result.error().code, ErrorCode::EventLoopEnded);
}

}  // namespace vk::shell::testing
