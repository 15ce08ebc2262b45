#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <functional>
#include <future>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "OrinLink/common/ErrorDescription.h"
#include "OrinLink/concurrency/SerialExecutor.h"
#include "OrinLink/runtime/OllamaExchange.h"
#include "OrinLink/runtime/OllamaRuntime.h"
#include "OrinLinkShared/Error.h"

#include "tests/support/Eventually.h"
#include "tests/support/ScriptedHTTPServer.h"

// Lookups of this one name never answer until the test lets them go, as a resolver that has
// gone silent; every other name is looked up as usual.
namespace {
constexpr std::string_view unansweredHost = "unanswered.invalid";
std::mutex unansweredMutex;
std::condition_variable unansweredReleased;
bool unansweredRelease = false;
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && node == unansweredHost) {
    std::unique_lock lock(unansweredMutex);
    unansweredReleased.wait(lock, [] { return unansweredRelease; });
    return EAI_AGAIN;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, result);
}

namespace orin {
namespace {

namespace asio = boost::asio;
using FakeDaemon = testing_support::ScriptedHTTPServer;
using Reply = FakeDaemon::Reply;
using asio::ip::tcp;

// How long any single event may take before the test gives up; never a pause.
constexpr auto bound = std::chrono::seconds(10);

template <class T>
T within(std::future<T> future) {
  if (future.wait_for(bound) != std::future_status::ready) {
    throw std::runtime_error("no answer within the bound");
  }
  return future.get();
}

// How a call ended: text "" for success, "DecodingError" for any decoding failure, else the text
// a person would see; and the transport's code when there is one. Taken on the thread where the
// error arrives while its source is still held: ThreadSanitizer cannot see exception_ptr's own
// reference counting, so no error object may outlive that in the test.
struct Outcome {
  std::string text;
  boost::system::error_code code;
};

Outcome outcomeOf(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const DecodingError&) {
    return {"DecodingError", {}};
  } catch (const boost::system::system_error& e) {
    return {describe(failure), e.code()};
  } catch (...) {
    return {describe(failure), {}};
  }
}

template <class T>
struct Drained {
  std::vector<T> values;
  Outcome outcome;
};

template <class T>
Drained<T> drain(AsyncStream<T> stream) {
  Drained<T> out;
  try {
    while (true) {
      std::optional<T> value = within(stream.next(asio::use_future));
      if (!value) break;
      out.values.push_back(std::move(*value));
    }
  } catch (...) {
    out.outcome = outcomeOf(std::current_exception());
  }
  return out;
}

template <class T>
struct Settled {
  std::optional<T> value;
  Outcome outcome;
};

template <class T>
asio::awaitable<Settled<T>> settle(asio::awaitable<T> work) {
  try {
    T value = co_await std::move(work);
    co_return Settled<T>{std::move(value), {}};
  } catch (...) {
    co_return Settled<T>{std::nullopt, outcomeOf(std::current_exception())};
  }
}

std::optional<bool> sentThink(const FakeDaemon::Request& request) {
  const auto body = nlohmann::json::parse(request.body);
  if (!body.contains("think")) return std::nullopt;
  return body["think"].get<bool>();
}

Reply ok(std::vector<std::string> pieces) {
  return Reply{200, std::move(pieces)};
}
Reply status(unsigned code) {
  return Reply{code, {}};
}
const Reply silence{0, {}};

class OllamaRuntimeTest : public testing::Test {
 protected:
  OllamaRuntime runtime(OllamaRuntime::Timeouts timeouts = {}, std::string_view path = "/") {
    return OllamaRuntime(*OllamaEndpoint::parse(daemon_.baseURL(path)), loop_.executor(), timeouts);
  }

  // Settled on the runtime's loop, so that only values come back to the test's thread.
  template <class T>
  Settled<T> run(asio::awaitable<T> work) {
    return within(asio::co_spawn(loop_.executor(), settle(std::move(work)), asio::use_future));
  }

  // Each line reaches the consumer while the body is still open; leaving, even before any
  // answer, closes the upstream connection.
  template <class T>
  void deliversAsItArrivesThenLeaves(std::function<AsyncStream<T>(OllamaRuntime&)> start,
                                     Reply reply, std::vector<T> expected) {
    daemon_.script({std::move(reply)});
    // Its runtime is gone at once: the producer must not need it.
    AsyncStream<T> stream = [&] {
      OllamaRuntime shortLived = runtime();
      return start(shortLived);
    }();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) daemon_.release();
      EXPECT_EQ(within(stream.next(asio::use_future)), expected[i]);
    }
    ASSERT_TRUE(daemon_.waitForRequests(++exchanges_, bound));
    stream.cancel();
    EXPECT_TRUE(daemon_.waitForEarlyClose(bound, exchanges_));
  }

  FakeDaemon daemon_;
  SerialExecutor loop_{"test.runtime"};
  std::size_t exchanges_ = 0;
};

TEST_F(OllamaRuntimeTest, ListsModels) {
  struct Case {
    std::string name;
    Reply reply;
    std::vector<OllamaModel> models;
    std::string outcome;
  };
  const Case cases[] = {
      {"the daemon's order, other keys ignored",
       ok({R"({"models":[{"name":"b:7b","size":5,"details":{"f":"gguf"}},{"name":"a"}],"x":1})"}),
       {{"b:7b"}, {"a"}},
       ""},
      {"empty list", ok({R"({"models":[]})"}), {}, ""},
      {"no models key", ok({R"({"other":[]})"}), {}, "DecodingError"},
      {"not found", Reply{404, {"404 page not found"}}, {}, "Ollama returned HTTP 404"},
      {"not HTTP",
       Reply{200, {"hello there\r\n\r\n"}, false, true},
       {},
       "Ollama returned an unexpected response."},
  };
  OllamaRuntime client = runtime({}, "/prefix");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.script({c.reply});
    const auto settled = run(client.listModels());
    EXPECT_EQ(settled.outcome.text, c.outcome);
    EXPECT_EQ(settled.value.value_or(std::vector<OllamaModel>{}), c.models);
    const auto request = daemon_.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/prefix/api/tags");
    EXPECT_EQ(request.host, "127.0.0.1:" + std::to_string(daemon_.port()));
  }
}

TEST_F(OllamaRuntimeTest, PullReportsEachLine) {
  struct Case {
    std::string name;
    Reply reply;
    std::vector<PullProgress> progress;
    std::string outcome;
  };
  const Case cases[] = {
      {"fraction only with a total of at least 1; lines split across reads",
       ok({"{\"status\":\"pulling manifest\"}\n\n{\"status\":\"downloading\",\"digest\":\"sha",
           "256:ab\",\"total\":1000,\"completed\":250}\r\n{\"status\":\"verifying\",\"total\":0,"
           "\"completed\":5}\n",
           "{\"total\":1,\"completed\":1}"}),
       {{"pulling manifest", std::nullopt, 0, 0},
        {"downloading", 0.25, 250, 1000},
        {"verifying", std::nullopt, 5, 0},
        {"", 1.0, 1, 1}},
       ""},
      {"error line",
       ok({"{\"status\":\"pulling\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n"
           "{\"status\":\"never\"}\n"}),
       {{"pulling", std::nullopt, 0, 0}},
       "Download failed: pull model manifest: file does not exist"},
      {"line that does not decode",
       ok({"{\"status\":\"a\"}\n{\"total\":\"big\"}\n"}),
       {{"a", std::nullopt, 0, 0}},
       "DecodingError"},
      {"refused", status(500), {}, "Ollama returned HTTP 500"},
  };
  OllamaRuntime client = runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.script({c.reply});
    const auto drained = drain(client.pull("llama3:8b"));
    EXPECT_EQ(drained.values, c.progress);
    EXPECT_EQ(drained.outcome.text, c.outcome);
    const auto request = daemon_.requests().back();
    EXPECT_EQ(request.target, "/api/pull");
    EXPECT_EQ(request.contentType, "application/json");
    EXPECT_EQ(request.body, R"({"model":"llama3:8b","stream":true})");
  }
}

TEST_F(OllamaRuntimeTest, GenerateOnceSendsTheExactBody) {
  struct Case {
    std::string name;
    std::optional<bool> think;
    double temperature;
    Reply reply;
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {"think absent", std::nullopt, 0.7, ok({R"({"model":"m","response":"Hello","done":true})"}),
       R"({"model":"m","prompt":"Say \"hi\"\n","stream":false,"options":{"temperature":0.7},)"
       R"("keep_alive":"2h"})",
       ""},
      {"think false", false, 1.0, ok({R"({"response":""})"}),
       R"({"model":"m","prompt":"Say \"hi\"\n","stream":false,"options":{"temperature":1},)"
       R"("think":false,"keep_alive":"2h"})",
       ""},
      {"refused: no retry here", true, 0.25, status(400),
       R"({"model":"m","prompt":"Say \"hi\"\n","stream":false,"options":{"temperature":0.25},)"
       R"("think":true,"keep_alive":"2h"})",
       "Ollama returned HTTP 400"},
      {"reply without response", false, 0.7, ok({R"({"done":true})"}),
       R"({"model":"m","prompt":"Say \"hi\"\n","stream":false,"options":{"temperature":0.7},)"
       R"("think":false,"keep_alive":"2h"})",
       "DecodingError"},
  };
  OllamaRuntime client = runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.script({c.reply});
    const auto before = daemon_.requests().size();
    const auto settled =
        run(client.generateOnce({"Say \"hi\"\n", "m", c.temperature, true}, c.think));
    EXPECT_EQ(settled.outcome.text, c.outcome);
    if (settled.value) {
      EXPECT_EQ(*settled.value, nlohmann::json::parse(c.reply.pieces[0]).value("response", ""));
    }
    const auto requests = daemon_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, "/api/generate");
    EXPECT_EQ(requests.back().contentType, "application/json");
    EXPECT_EQ(requests.back().body, c.body);
  }
}

TEST_F(OllamaRuntimeTest, StreamsPiecesAndRetriesOnceWithoutThink) {
  struct Case {
    std::string name;
    std::optional<bool> think;
    std::vector<Reply> replies;
    std::vector<std::string> pieces;
    std::string outcome;
    std::vector<std::optional<bool>> sentThink;
  };
  const Case cases[] = {
      {"blank lines skipped, empty final piece dropped",
       false,
       {ok({"{\"response\":\"Hel\",\"done\":false}\n\n  \r\n{\"response\":\"lo\"}\n",
            "{\"response\":\"\",\"done\":true,\"context\":[1,2]}\n"})},
       {"Hel", "lo"},
       "",
       {false}},
      {"done stops reading",
       false,
       {ok({"{\"response\":\"a\"}\n{\"response\":\"b\",\"done\":true}\n{\"response\":\"c\"}\n"})},
       {"a", "b"},
       "",
       {false}},
      {"body end without done", true, {ok({"{\"response\":\"a\"}"})}, {"a"}, "", {true}},
      {"400 with think: once more without",
       true,
       {status(400), ok({"{\"response\":\"b\"}\n", "{\"done\":true}\n"})},
       {"b"},
       "",
       {true, std::nullopt}},
      {"400 twice",
       false,
       {status(400), status(400)},
       {},
       "Ollama returned HTTP 400",
       {false, std::nullopt}},
      {"400 without think: no retry",
       std::nullopt,
       {status(400), status(200)},
       {},
       "Ollama returned HTTP 400",
       {std::nullopt}},
      {"other status: no retry",
       true,
       {status(500), status(200)},
       {},
       "Ollama returned HTTP 500",
       {true}},
      {"bad line after pieces",
       false,
       {ok({"{\"response\":\"a\"}\n{\"response\":5}\n"})},
       {"a"},
       "DecodingError",
       {false}},
  };
  OllamaRuntime client = runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.script(c.replies);
    const auto before = daemon_.requests().size();
    const auto drained = drain(client.stream({"p", "m", 0.7, c.think}));
    EXPECT_EQ(drained.values, c.pieces);
    EXPECT_EQ(drained.outcome.text, c.outcome);
    const auto requests = daemon_.requests();
    ASSERT_EQ(requests.size(), before + c.sentThink.size());
    for (std::size_t i = 0; i < c.sentThink.size(); ++i) {
      EXPECT_EQ(sentThink(requests[before + i]), c.sentThink[i]);
      EXPECT_TRUE(nlohmann::json::parse(requests[before + i].body)["stream"].get<bool>());
    }
  }
}

TEST_F(OllamaRuntimeTest, StreamsGoOutOnASpareConnectionAndAgainWhenItWasDropped) {
  auto spare = std::make_shared<SpareConnection>(loop_.executor());
  // By name, so that the spare is opened after a lookup.
  OllamaRuntime client(
      *OllamaEndpoint::parse("http://localhost:" + std::to_string(daemon_.port()) + "/"),
      loop_.executor());
  client.useSpareConnection(spare);
  // The second request finds the spare the first one left; the daemon drops it unanswered, so
  // the request goes again on a new connection.
  daemon_.script({ok({"{\"response\":\"a\"}\n"}), Reply{200, {}, false, true},
                  ok({"{\"response\":\"b\"}\n"})});
  EXPECT_EQ(drain(client.stream({"p", "m", 0.7, false})).values, std::vector<std::string>{"a"});
  ASSERT_TRUE(testing_support::eventually([&] {
    return within(asio::post(loop_.executor(), asio::use_future([&] { return spare->ready(); })));
  }));
  const auto second = drain(client.stream({"p", "m", 0.7, false}));
  EXPECT_EQ(second.outcome.text, "");
  EXPECT_EQ(second.values, std::vector<std::string>{"b"});
  EXPECT_EQ(daemon_.requests().size(), 3u);
}

TEST_F(OllamaRuntimeTest, StreamsDeliverAsTheyArriveAndLeavingClosesUpstream) {
  const auto generation = [](OllamaRuntime& r) { return r.stream({"p", "m", 0.7, false}); };
  deliversAsItArrivesThenLeaves<std::string>(
      generation,
      Reply{
          200, {"{\"response\":\"one\"}\n", "{\"response\":\"two\"}\n", "{\"done\":true}\n"}, true},
      {"one", "two"});
  deliversAsItArrivesThenLeaves<std::string>(generation, silence, {});
  deliversAsItArrivesThenLeaves<PullProgress>(
      [](OllamaRuntime& r) { return r.pull("m"); },
      Reply{200, {"{\"status\":\"a\"}\n", "{\"status\":\"b\"}\n", "{\"status\":\"c\"}\n"}, true},
      {{"a", std::nullopt, 0, 0}, {"b", std::nullopt, 0, 0}});
}

// Each wait is bounded: the name lookup, the answer, and every piece of the body.
TEST_F(OllamaRuntimeTest, IdleTimeOutEndsAStalledExchange) {
  const auto idle = std::chrono::milliseconds(200);
  const boost::system::error_code timedOut = boost::beast::error::timeout;
  OllamaRuntime client = runtime({idle, idle, idle});
  daemon_.script({silence, silence, Reply{200, {"{\"response\":\"a\"}\n", "{}\n"}, true}});
  EXPECT_EQ(run(client.listModels()).outcome.code, timedOut);
  EXPECT_EQ(drain(client.stream({"p", "m", 0.7, false})).outcome.code, timedOut);
  const auto stalled = drain(client.stream({"p", "m", 0.7, false}));
  EXPECT_EQ(stalled.values, std::vector<std::string>{"a"});
  EXPECT_EQ(stalled.outcome.code, timedOut);
  EXPECT_TRUE(daemon_.waitForEarlyClose(bound));

  struct Release {
    Release() {
      std::lock_guard lock(unansweredMutex);
      unansweredRelease = false;
    }
    ~Release() {
      std::lock_guard lock(unansweredMutex);
      unansweredRelease = true;
      unansweredReleased.notify_all();
    }
  } release;
  OllamaRuntime unanswered(
      *OllamaEndpoint::parse("http://" + std::string(unansweredHost) + ":11434"), loop_.executor(),
      {idle, idle, idle});
  EXPECT_EQ(run(unanswered.listModels()).outcome.code, timedOut);
  EXPECT_EQ(drain(unanswered.stream({"p", "m", 0.7, false})).outcome.code, timedOut);
}

// The time-out is for each wait, not the whole body: a steady stream outlasts it many times.
TEST_F(OllamaRuntimeTest, IdleTimeOutCountsFromTheLastBytes) {
  const auto idle = std::chrono::milliseconds(400);
  const auto gap = std::chrono::milliseconds(150);
  OllamaRuntime client = runtime({idle, idle, idle});
  daemon_.script(
      {Reply{200,
             {"{\"response\":\"a\"}\n", "{\"response\":\"b\"}\n", "{\"response\":\"c\"}\n",
              "{\"response\":\"d\"}\n", "{\"response\":\"e\",\"done\":true}\n"},
             true}});
  AsyncStream<std::string> stream = client.stream({"p", "m", 0.7, false});
  const auto started = std::chrono::steady_clock::now();
  for (const char* expected : {"a", "b", "c", "d", "e"}) {
    if (std::string_view(expected) != "a") {
      std::this_thread::sleep_for(gap);
      daemon_.release();
    }
    EXPECT_EQ(within(stream.next(asio::use_future)), std::optional<std::string>(expected));
  }
  EXPECT_EQ(within(stream.next(asio::use_future)), std::nullopt);
  EXPECT_GT(std::chrono::steady_clock::now() - started, idle);
}

TEST_F(OllamaRuntimeTest, WarmUpReportsAcceptance) {
  struct Case {
    std::string name;
    Reply reply;
    bool accepted;
  };
  const Case cases[] = {
      {"accepted", ok({R"({"response":"","done":true})"}), true},
      {"model missing", Reply{404, {R"({"error":"model not found"})"}}, false},
      {"not HTTP", Reply{200, {"garbage\r\n\r\n"}, false, true}, false},
  };
  OllamaRuntime client = runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.script({c.reply});
    EXPECT_EQ(run(client.warmModel("qwen3:4b")).value, c.accepted);
    EXPECT_EQ(daemon_.requests().back().body,
              R"({"model":"qwen3:4b","prompt":"","stream":false,"options":{"temperature":0.7},)"
              R"("keep_alive":"2h"})");
  }
}

TEST_F(OllamaRuntimeTest, StoppedDaemonPassesTheTransportErrorOn) {
  const auto port = FakeDaemon().port();
  OllamaRuntime client(*OllamaEndpoint::parse("http://127.0.0.1:" + std::to_string(port)),
                       loop_.executor());

  EXPECT_EQ(run(client.warmModel("m")).value, false);
  EXPECT_EQ(run(client.listModels()).outcome.code, asio::error::connection_refused);
  EXPECT_EQ(run(client.generateOnce({"p", "m", 0.7, false}, false)).outcome.code,
            asio::error::connection_refused);
  EXPECT_EQ(drain(client.pull("m")).outcome.code, asio::error::connection_refused);
  EXPECT_EQ(drain(client.stream({"p", "m", 0.7, false})).outcome.code,
            asio::error::connection_refused);
}

// A throwaway self-signed certificate for "localhost" that no system store trusts.
constexpr std::string_view untrustedCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBnDCCAUGgAwIBAgIUcYf7I850CvavlOMM5eK4KJRhklAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTEyMTA2MDM0MFoYDzIxMjYxMDI4
MDYwMzQwWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARdogJuSaT4LUpEN9InvrHDmvy4UnpiqsfWxyAgBM02zbh3Zp4xhgDh
rtD2rprxOOdzNBUd0BwYcG31y81XIQsOo28wbTAdBgNVHQ4EFgQUnwKUKC30u//d
vmGKpleHtENbL3wwHwYDVR0jBBgwFoAUnwKUKC30u//dvmGKpleHtENbL3wwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI
zj0EAwIDSQAwRgIhAJHcx557N8syS2if0CTLqOdLJ+C3D/6fLk2E+3fd8+GjAiEA
uK0Yqi70zs/1ymmS2ggbEbv4fAWygYV4rt0PB3VDVkw=
-----END CERTIFICATE-----
)";
constexpr std::string_view untrustedKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgmI+nbsQ681Dqgydh
ChInZPbssw487+rtGypW/7t8KX6hRANCAARdogJuSaT4LUpEN9InvrHDmvy4Unpi
qsfWxyAgBM02zbh3Zp4xhgDhrtD2rprxOOdzNBUd0BwYcG31y81XIQsO
-----END PRIVATE KEY-----
)";

TEST_F(OllamaRuntimeTest, HTTPSRefusesAnUntrustedServerAndNamesTheHost) {
  asio::io_context context;
  asio::ssl::context serverTLS(asio::ssl::context::tls_server);
  serverTLS.use_certificate_chain(asio::buffer(untrustedCertificate));
  serverTLS.use_private_key(asio::buffer(untrustedKey), asio::ssl::context::pem);
  tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  asio::ssl::stream<tcp::socket> server(context, serverTLS);
  std::string serverName;
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
    if (ec) return;
    server.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code) {
      const char* name = SSL_get_servername(server.native_handle(), TLSEXT_NAMETYPE_host_name);
      serverName = name != nullptr ? name : "";
    });
  });
  std::thread serverThread([&context] { context.run(); });

  OllamaRuntime client(*OllamaEndpoint::parse("https://localhost:" +
                                              std::to_string(acceptor.local_endpoint().port())),
                       loop_.executor());
  const Outcome refused = run(client.listModels()).outcome;
  asio::post(context, [&acceptor] { acceptor.close(); });
  serverThread.join();
  EXPECT_EQ(refused.code.category(), asio::error::get_ssl_category());
  EXPECT_NE(refused.text.find("certificate verify failed"), std::string::npos) << refused.text;
  EXPECT_EQ(serverName, "localhost");
}

}  // namespace
}  // namespace orin
