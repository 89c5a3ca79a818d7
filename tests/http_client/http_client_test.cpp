// The shared HTTP client against loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/http/client.h"
#include "loopback_server.h"

namespace vumo::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::Signal;

// Gives a point in time, not a duration, so it has to be called anew for each wait; a stored
// result would soon lie in the past.
Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

Client make_client(ClientOptions options = {}) {
  auto c = Client::create(std::move(options));
  EXPECT_TRUE(c);
  return *c;
}

// Gives each test two loopback servers of its own. A test registers its handlers first, then calls
// start() and sends requests; the second server is started only where a redirect has to leave the
// origin. Handlers that must stall wait on the hub's gate, which keeps an answer back for as long
// as the test needs without relying on sleeps.
class HttpClientTest : public ::testing::Test {
 protected:
  LoopbackServer hub;
  LoopbackServer other;  // a second origin (another port)
  // Set by stalled handlers; members so that they outlive the handlers.
  Signal head_asked, body_asked;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  hub.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_header("X-Agent", req.get_header_value("User-Agent"));
    res.set_header("X-Token", req.get_header_value("X-Token"));
    res.set_content("got:" + req.body, "text/plain");
  });
  hub.server().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  hub.server().Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_content(req.method, "text/plain");
  });
  hub.start();
  auto client = make_client({.default_headers = {{"User-Agent", "vumo-test"}, {"X-Token", "default"}}});

  // The header is written x-token here and X-Token in the defaults: names are matched without
  // regard to case, so the server sees one value, not both.
  auto res = client.send({.method = Method::Post, .url = hub.url("/echo"), .headers = {{"x-token", "mine"}},
                          .body = std::string(3 << 20, 'a')});  // large enough for libcurl's Expect
  ASSERT_TRUE(res) << res.error().message;
  // When libcurl asks first with an Expect header, the server may send an interim 100 answer,
  // which must not be taken for the final status.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("x-method"), "POST");
  EXPECT_EQ(res->header("X-Agent"), "vumo-test");
  EXPECT_EQ(res->header("X-Token"), "mine");  // the request's header replaces the default
  // Four bytes of "got:" and the 3145728 sent, 3145732 in all, so nothing was lost in either
  // direction.
  EXPECT_EQ(res->body.size(), 4u + (3u << 20));
  EXPECT_EQ(res->content_length, res->body.size());
  EXPECT_EQ(res->url, hub.url("/echo"));

  auto put = client.send({.method = Method::Put, .url = hub.url("/echo"), .body = "x"});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "PUT:x");

  auto del = client.send({.method = Method::Delete, .url = hub.url("/echo")});
  ASSERT_TRUE(del);  // a status is an answer, not an error
  EXPECT_EQ(del->status, 404);
  EXPECT_EQ(del->body, "DELETE");
  // send() hands back a 404 like any other answer; a caller that wants it as an error asks
  // error_for_status for one.
  EXPECT_EQ(error_for_status(del->status)->message, "HTTP status client error (404 Not Found)");
}

TEST_F(HttpClientTest, RedirectPolicies) {
  // Echoes the Authorization header it received, so the body shows whether the credentials came
  // along.
  hub.server().Get("/final", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("final auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  hub.server().Get("/relative", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // Has no leading slash, so it must be resolved against /relative, which gives /final.
    res.set_header("Location", "final");
  });
  // /chain/n takes n + 1 redirects to reach /final: /chain/9 counts down through /chain/0 in nine
  // and needs a tenth for the last step, while /chain/10 needs eleven.
  hub.server().Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.status = 301;
    res.set_header("Location", n == 0 ? "/final" : "/chain/" + std::to_string(n - 1));
  });
  hub.server().Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.url("/storage"));
  });
  // libcurl itself can open file: URLs, so the client has to limit the scheme both for the first
  // URL and for the target of a redirect.
  hub.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  other.server().Get("/storage", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("storage auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  hub.start();
  other.start();
  auto client = make_client({.default_headers = {{"Authorization", "Bearer secret"}}});

  // Followed by default, relative Location resolved, credentials kept on the same origin.
  auto rel = client.send({.url = hub.url("/relative")});
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->body, "final auth=Bearer secret");
  EXPECT_EQ(rel->url, hub.url("/final"));

  // Another port is another origin: the credentials stay behind.
  auto away = client.send({.url = hub.url("/elsewhere")});
  ASSERT_TRUE(away);
  EXPECT_EQ(away->body, "storage auth=");

  // Ten redirects are followed, the eleventh fails.
  EXPECT_TRUE(client.send({.url = hub.url("/chain/9")}));
  auto too_many = client.send({.url = hub.url("/chain/10")});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, Error::Kind::TooManyRedirects);
  EXPECT_EQ(too_many.error().message, "too many redirects");

  // Never following hands the redirect itself back.
  auto none = client.send({.url = hub.url("/elsewhere"), .redirect = RedirectPolicy::none()});
  ASSERT_TRUE(none);
  // The 307 and its Location arrive as an ordinary answer; not following is no error.
  EXPECT_EQ(none->status, 307);
  EXPECT_EQ(none->header("Location"), other.url("/storage"));

  // A custom policy sees every visited URL and the next one.
  std::vector<std::vector<std::string>> seen;
  // Each call adds one row to seen: the URLs visited so far, then the one about to be requested.
  auto stop_offsite = RedirectPolicy::custom([&](const std::vector<std::string>& visited, std::string_view next) {
    seen.push_back(visited);
    seen.back().emplace_back(next);
    // A next URL that does not begin with the hub's base is off site. Stop ends the request with
    // the redirect itself as its answer, which is why the status below is 307.
    if (next.find(hub.base()) != 0) return RedirectPolicy::Decision{RedirectPolicy::Action::Stop, {}};
    return RedirectPolicy::Decision{RedirectPolicy::Action::Follow, {}};
  });
  auto custom = client.send({.url = hub.url("/elsewhere"), .redirect = stop_offsite});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->status, 307);
  // One call only, because the policy is not asked again after Stop.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{hub.url("/elsewhere"), other.url("/storage")}));

  // Only http and https, also after a redirect.
  auto file = client.send({.url = hub.url("/to-file")});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, Error::Kind::Protocol);
  auto scheme = client.send({.url = "file:///etc/passwd"});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, Error::Kind::Protocol);
}

// Only a GET handler exists for /result, so repeating the POST there would not find it. The empty
// echo shows that the form's body was dropped along with the method.
TEST_F(HttpClientTest, SeeOtherTurnsAPostIntoAGet) {
  hub.server().Post("/form", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/result");
  });
  hub.server().Get("/result", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("GET body=" + req.body, "text/plain");
  });
  hub.start();
  auto res = make_client().send({.method = Method::Post, .url = hub.url("/form"), .body = "data"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET body=");
}

TEST_F(HttpClientTest, StreamsPiecesAndReportsDeadlinesWithoutFailing) {
  hub.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again and again with the number of bytes written so far: the
    // first call has offset 0 and sends "first", the next has offset 5 and waits at the gate.
    res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      hub.gate().wait();  // stall until the test has seen a deadline pass
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  hub.start();
  // The client is a temporary that is gone after this statement; the stream has to go on working
  // without it.
  auto stream = make_client().open({.url = hub.url("/slow")});
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_FALSE(stream->head().content_length);  // chunked: no exact length

  std::string body;
  bool saw_deadline = false;
  for (;;) {
    // Each round gets a new 50 ms limit. A limit that passes comes back as a piece of kind
    // Deadline, not as an error, and the same stream can be read on.
    auto piece = stream->next(in(50ms));
    ASSERT_TRUE(piece) << piece.error().message;
    if (piece->kind == BodyPiece::Kind::End) break;
    if (piece->kind == BodyPiece::Kind::Deadline) {
      saw_deadline = true;
      // The rest of the body is held back until this runs, so the end cannot be reached without a
      // Deadline piece first. A slow machine may bring several, and opening the gate again does no
      // harm to the result.
      hub.gate().open();
      continue;
    }
    EXPECT_FALSE(piece->data.empty());
    body += piece->data;
  }
  EXPECT_TRUE(saw_deadline);
  EXPECT_EQ(body, "firstsecond");
  // Once the end was reported, further calls report it again.
  auto again = stream->next(in(10ms));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, BodyPiece::Kind::End);
}

TEST_F(HttpClientTest, TimeLimits) {
  hub.server().Get("/no-head", [this](const httplib::Request&, httplib::Response& res) {
    // httplib sends the head only after the handler returns, so waiting here holds back the whole
    // answer, not just the body.
    hub.gate().wait();
    res.set_content("late", "text/plain");
  });
  hub.server().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      // The head and one byte go out at once and then nothing more, so this request gets past the
      // wait for the head and only the total limit can end it.
      if (offset > 0) hub.gate().wait();
      sink.write("x", 1);
      return true;
    });
  });
  hub.start();
  auto client = make_client();

  auto head = client.open({.url = hub.url("/no-head"), .head_timeout = 100ms});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, Error::Kind::Timeout);
  EXPECT_EQ(head.error().message, "no answer within 100ms");

  auto total = client.send({.url = hub.url("/trickle"), .total_timeout = 150ms});
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, Error::Kind::Timeout);
  EXPECT_EQ(total.error().message, "request timed out after 150ms");
}

TEST_F(HttpClientTest, CancellationWhileWaitingForTheHeadAndWhileStreaming) {
  hub.server().Get("/no-head", [this](const httplib::Request&, httplib::Response& res) {
    head_asked.notify();
    hub.gate().wait();
    res.set_content("late", "text/plain");
  });
  hub.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        body_asked.notify();
        hub.gate().wait();
      }
      sink.write("x", 1);
      return true;
    });
  });
  hub.start();
  auto client = make_client();

  {
    CancelToken source;
    // Cancels only once the handler has the request, so the cancellation falls into the wait for
    // the head and not before the sending.
    std::jthread canceller([&] {
      head_asked.wait();
      source.cancel();
    });
    auto res = client.send({.url = hub.url("/no-head"), .cancel = source});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, Error::Kind::Cancelled);
    EXPECT_FALSE(hub.gate().is_open());  // noticed while the server still held the answer
  }
  {
    CancelToken source;
    auto stream = client.open({.url = hub.url("/stall"), .cancel = source});
    ASSERT_TRUE(stream);
    // body_asked is raised at the provider's second call, after the first "x" was written, so the
    // cancellation comes while the body is under way.
    std::jthread canceller([&] {
      body_asked.wait();
      source.cancel();
    });
    std::expected<BodyPiece, Error> piece;
    // With no deadline to run out, only the cancellation can end this wait. The loop first passes
    // over the "x" that did arrive.
    do piece = stream->next(Deadline::max());
    while (piece && piece->kind == BodyPiece::Kind::Data);
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().kind, Error::Kind::Cancelled);
    EXPECT_FALSE(hub.gate().is_open());
  }
  {
    CancelToken source;
    // Cancelled before the request is even made, which has to give the same kind of error as a
    // cancellation on the way.
    source.cancel();
    auto res = client.send({.url = hub.url("/stall"), .cancel = source});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, Error::Kind::Cancelled);
  }
}

TEST_F(HttpClientTest, CallbacksCanStopARequest) {
  hub.server().Get("/data", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'd'), "application/octet-stream");
  });
  hub.start();
  auto client = make_client();

  std::size_t seen = 0;
  auto res = client.send({.url = hub.url("/data"), .on_body = [&](std::string_view piece) {
                            seen += piece.size();
                            // The body is 100000 bytes, so stopping this early always leaves some
                            // of it unread, and the request ends as aborted instead of complete.
                            return seen < 10;  // stop after the first piece
                          }});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::AbortedByCallback);
  EXPECT_GT(seen, 0u);

  int heads = 0;
  // Returning false from on_head ends the request before its body is collected. The announced
  // length is already known at that point.
  auto by_head = client.send({.url = hub.url("/data"), .on_head = [&](const ResponseHead& h) {
                                ++heads;
                                EXPECT_EQ(h.status, 200);
                                EXPECT_EQ(h.content_length, 100000u);
                                return false;
                              }});
  ASSERT_FALSE(by_head);
  EXPECT_EQ(by_head.error().kind, Error::Kind::AbortedByCallback);
  EXPECT_EQ(heads, 1);

  std::size_t streamed = 0;
  auto whole = client.send({.url = hub.url("/data"), .on_body = [&](std::string_view piece) {
                              streamed += piece.size();
                              return true;
                            }});
  ASSERT_TRUE(whole);
  EXPECT_EQ(streamed, 100000u);
  // Pieces handed to on_body are not gathered a second time in the result.
  EXPECT_TRUE(whole->body.empty());
}

TEST_F(HttpClientTest, NetworkFailuresHaveTheirKinds) {
  hub.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes but sends 9. The client must report the short body as a protocol error
    // and not pass the 9 bytes off as the answer.
    res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("only this", 9);
      return false;  // close the connection before the announced length
    });
  });
  hub.start();
  auto client = make_client();

  // Nothing listens on this port, so the connection itself is refused and the error is of kind
  // Connect.
  const int closed_port = vumo::testing::closed_loopback_port();
  auto refused = client.send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
  EXPECT_FALSE(refused.error().message.empty());

  auto cut = client.send({.url = hub.url("/cut")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Error::Kind::Protocol);

  // TLS spoken to a plain HTTP server fails the handshake. The server gives
  // up on the unreadable request after its own read time-out (5 s), so the
  // client's connect limit must be well above that or the two race.
  auto tls = client.send({.url = "https://127.0.0.1:" + std::to_string(hub.port()) + "/cut",
                          .connect_timeout = 30000ms});
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, Error::Kind::Tls);
}

// Eight threads share one client and ask for five numbers each. The numbers i * 10 + k never
// repeat (thread 3 asks for 30 to 34), so an answer handed to the wrong thread shows up as a wrong
// body.
TEST_F(HttpClientTest, OneClientServesManyThreads) {
  hub.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1], "text/plain");
  });
  hub.start();
  auto client = make_client();
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(std::async(std::launch::async, [&, i] {
      for (int k = 0; k < 5; ++k) {
        auto r = client.send({.url = hub.url("/n/" + std::to_string(i * 10 + k))});
        if (!r || r->body != std::to_string(i * 10 + k)) return false;
      }
      return true;
    }));
  // The threads only return a bool and the checks are made here. The futures are declared after
  // the client, so even an early exit waits for the threads before the client goes away.
  for (auto& r : results) EXPECT_TRUE(r.get());
}

}  // namespace
}  // namespace vumo::http
