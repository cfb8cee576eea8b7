/*
 * Runs a live HttpTestServer against libcurl and checks both what the client saw and what the
 * server recorded. The fixture starts a fresh server for each test, and the suite runs once over
 * HTTP and once over HTTPS. A test registers its routes, then fetches them through one helper that
 * returns curl's result without judging it, so a failed transfer can be the expected outcome.
 * Where a reply is to hang, the fetch runs on a second thread while the test thread releases or
 * destroys the server.
 */
#include "http_test_server/http_test_server.h"

#include <curl/curl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace vk::http_test_server {
namespace {

// What curl made of one fetch.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::size_t> writes;  // the sizes of the pieces curl handed over
  std::string url;                  // where it ended up
};

Fetched fetch(const HttpTestServer& server, const std::string& url, bool follow = false,
              const std::vector<std::string>& request_headers = {}) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);  // a guard against hanging, never reached
  // A CA file named by the server replaces curl's default authorities for this transfer; with an
  // empty path curl keeps its own setting.
  if (!server.ca_file().empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, server.ca_file().c_str());
  curl_slist* headers = nullptr;
  for (const auto& header : request_headers) headers = curl_slist_append(headers, header.c_str());
  // curl keeps the pointer and does not copy the list, so it is freed only after the transfer.
  // Without extra headers it stays null, which leaves curl's standard ones.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning anything but n would make curl abort the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t n, void* user) {
        auto& fetched = *static_cast<Fetched*>(user);
        fetched.body.append(data, n);
        fetched.writes.push_back(n);
        return n;
      });
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) out.url = effective;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

class HttpTestServerTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    auto started = HttpTestServer::start(GetParam());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  std::unique_ptr<HttpTestServer> server;
};

TEST_P(HttpTestServerTest, AnswersEachFramingWithTheWholeBody) {
  const std::string body(100'000, 'x');
  struct Case {
    const char* path;
    Response response;
    // A lower bound, since curl may split one piece over several writes: four chunks need at least
    // four, the empty 204 none.
    std::size_t min_writes;
  };
  const Case cases[] = {
      {"/length", Response::bytes(body), 1},
      {"/chunked", Response::bytes(body).chunked(4), 4},
      {"/close", Response::bytes(body).close_delimited(), 1},
      {"/empty", Response::with_status(204), 0},
  };
  for (const auto& c : cases) server->route(c.path, c.response);
  for (const auto& c : cases) {
    const Fetched fetched = fetch(*server, server->url(c.path));
    EXPECT_EQ(fetched.code, CURLE_OK) << c.path;
    EXPECT_EQ(fetched.body, c.response.body) << c.path;
    EXPECT_GE(fetched.writes.size(), c.min_writes) << c.path;
  }
  EXPECT_EQ(fetch(*server, server->url("/nowhere")).status, 404);
}

TEST_P(HttpTestServerTest, RecordsRequestsAndFollowsRedirects) {
  server->route("/old", Response::redirect("/new?x=1"));
  server->route("/new", Response::text("moved here"));
  const Fetched fetched = fetch(*server, server->url("/old"), true, {"X-Probe: 7"});
  EXPECT_EQ(fetched.body, "moved here");
  EXPECT_EQ(fetched.url, server->url("/new?x=1"));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("x-probe"), "7");
  EXPECT_EQ(requests[1].target, "/new?x=1");
  EXPECT_EQ(requests[1].path, "/new");
}

TEST_P(HttpTestServerTest, ServesAFileAndBreaksBodiesOff) {
  const auto file = std::filesystem::temp_directory_path() / ("vk-http-test-file-" + std::to_string(::getpid()));
  std::string content;
  for (int i = 0; i < 50'000; ++i) content += static_cast<char>('a' + i % 26);
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // served.
  std::ofstream(file, std::ios::binary) << content;
  server->route("/file", Response::from_file(file, "application/octet-stream").chunked(3));
  server->route("/cut", Response::bytes(content).cut_after(1000));
  server->route("/cut-chunked", Response::bytes(content).chunked(2).cut_after(30'000));

  EXPECT_EQ(fetch(*server, server->url("/file")).body, content);
  const Fetched cut = fetch(*server, server->url("/cut"));
  // A body that ends early must surface as a curl error, yet the bytes before the break must still
  // arrive: here the first 1,000 of 50,000.
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_EQ(cut.body, content.substr(0, 1000));
  const Fetched cut_chunked = fetch(*server, server->url("/cut-chunked"));
  EXPECT_NE(cut_chunked.code, CURLE_OK);
  EXPECT_EQ(cut_chunked.body, content.substr(0, 30'000));
  std::filesystem::remove(file);
}

TEST_P(HttpTestServerTest, HoldsRepliesUntilReleased) {
  server->route("/held", Response::text("at last").held());
  // The async policy forces a thread; a deferred call would not start before get(), and the wait
  // for its request would run out.
  auto pending = std::async(std::launch::async, [&] { return fetch(*server, server->url("/held")); });
  ASSERT_TRUE(server->wait_for_requests(1));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  server->release();
  EXPECT_EQ(pending.get().body, "at last");
}

TEST_P(HttpTestServerTest, StopsWhileRepliesAreHeldOrStalled) {
  server->route("/never", Response::text("nothing").never());
  server->route("/stall", Response::bytes(std::string(10'000, 'y')).stall_after(10));
  auto never = std::async(std::launch::async, [&] { return fetch(*server, server->url("/never")); });
  auto stalled = std::async(std::launch::async, [&] { return fetch(*server, server->url("/stall")); });
  // fetch() reads the server only before curl_easy_perform, so once both requests have arrived
  // neither thread touches the object that is destroyed next.
  ASSERT_TRUE(server->wait_for_requests(2));
  server.reset();  // must not wait for either
  EXPECT_NE(never.get().code, CURLE_OK);
  const Fetched partial = stalled.get();
  EXPECT_NE(partial.code, CURLE_OK);
  // An upper bound, not an equality: the server may be gone before all ten bytes reach curl.
  EXPECT_LE(partial.body.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpTestServerTest, ::testing::Values(Scheme::Http, Scheme::Https),
                         [](const auto& info) { return info.param == Scheme::Http ? "Http" : "Https"; });

}  // namespace
}  // namespace vk::http_test_server
