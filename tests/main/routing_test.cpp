/*
 * Tests the HTTP layer in-process: path and method matching with decoded :id segments, HEAD,
 * cross-origin preflight and headers, the Host and Origin checks that refuse foreign pages, the
 * order in which JSON bodies are refused, and strict parsing of a port from the environment. Each
 * test describes a request as a Sent, turns it into a Request, runs it through a router with
 * block_on and compares status, body and chosen headers. Most routing tests use a small echo table
 * whose handlers answer with their tag, method and id, so the body shows which route matched and
 * what id it was given.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/constants.hpp"
#include "main/body_reader.hpp"
#include "main/origin_policy.hpp"
#include "main/port_setting.hpp"
#include "main/routes.hpp"
#include "support/block_on.hpp"
#include "support/test_env.hpp"

namespace corvane {
namespace {

// A request as the tests describe it; headers default to a loopback Host with port, so a test that
// passes its own header list (even {}) replaces that default and must add host itself or be
// refused.
struct Sent {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers = {{"host", "127.0.0.1:9110"}};
  std::string body = {};
  bool tls = false;
  // Copied into the Request unchanged; the router tests leave it empty, while the body reader
  // tests set it on a Request directly.
  std::string body_error = {};
};

// Copies each field onto a fresh Request and blocks until the router's coroutine returns, so the
// test thread waits for every response before checking it.
Response serve(const Router& router, const Sent& s) {
  Request req;
  req.method = s.method;
  req.target = s.target;
  req.headers = s.headers;
  req.body = s.body;
  req.body_error = s.body_error;
  req.tls = s.tls;
  return block_on(router.serve(std::move(req)));
}

// Changes only ASCII a to z, so digits, punctuation and the NUL byte in the look-alike origins
// pass through; "localhost:3000" becomes "LOCALHOST:3000".
std::string upper(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string header_or_none(const Response& r, std::string_view name) {
  const auto* v = r.header(name);
  return v ? *v : "<none>";
}

// A small table of routes whose handlers echo what they were given.
Router echo_router() {
  Router r;
  // Builds a handler that replies 200 with "tag|method|id"; id is the decoded :id segment, or
  // empty on routes without one, as in "reprint|POST|Zebra ZD420-17".
  auto echo = [](std::string tag) {
    return [tag](const Request& req, const std::string& id) -> boost::asio::awaitable<Response> {
      co_return Response::text(200, tag + "|" + req.method + "|" + id);
    };
  };
  r.add("/", Router::Method::get, echo("root"));
  r.add("/v1/health", Router::Method::get, echo("health"));
  r.add("/v1/print", Router::Method::post, echo("print"));
  r.add("/v1/jobs/:id/reprint", Router::Method::post, echo("reprint"));
  // Sets an extra header beside the JSON body, so the HEAD test compares more than the content
  // type.
  r.add("/v1/fixed", Router::Method::get, [](const Request&, const std::string&) -> boost::asio::awaitable<Response> {
    auto res = Response::json(200, R"({"a":1})");
    res.set_header("x-extra", "kept");
    co_return res;
  });
  return r;
}

TEST(Routing, MatchesExactPathsAndMethods) {
  const auto router = echo_router();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body, allow;
  };
  // Fixed segments are matched as sent: a trailing slash, an upper-case letter or an escaped
  // letter gives 404. Method names are case-sensitive ("get" gets 405), and a GET route's Allow
  // lists HEAD too. Only :id segments are percent-decoded, after matching, so "a%2Fb" stays one
  // segment and becomes "a/b"; an escape that decodes to nothing valid, like "%zz", is kept as
  // written, and an empty or doubled segment gives 404.
  const Case cases[] = {
      {"GET", "/", 200, "root|GET|", "<none>"},
      {"GET", "/v1/health", 200, "health|GET|", "<none>"},
      {"GET", "/v1/health?x=1", 200, "health|GET|", "<none>"},
      {"GET", "/v1/health/", 404, "", "<none>"},
      {"GET", "/V1/health", 404, "", "<none>"},
      {"GET", "/v1/%68ealth", 404, "", "<none>"},
      {"GET", "/nope", 404, "", "<none>"},
      {"POST", "/v1/health", 405, "", "GET,HEAD"},
      {"PUT", "/v1/health", 405, "", "GET,HEAD"},
      {"get", "/v1/health", 405, "", "GET,HEAD"},
      {"GET", "/v1/print", 405, "", "POST"},
      {"HEAD", "/v1/print", 405, "", "POST"},
      {"POST", "/v1/jobs/Zebra-17/reprint", 200, "reprint|POST|Zebra-17", "<none>"},
      {"POST", "/v1/jobs/Zebra%20ZD420-17/reprint", 200, "reprint|POST|Zebra ZD420-17", "<none>"},
      {"POST", "/v1/jobs/a%2Fb/reprint", 200, "reprint|POST|a/b", "<none>"},
      {"POST", "/v1/jobs/100%25/reprint", 200, "reprint|POST|100%", "<none>"},
      {"POST", "/v1/jobs/%zz/reprint", 200, "reprint|POST|%zz", "<none>"},
      {"POST", "/v1/jobs//reprint", 404, "", "<none>"},
      {"POST", "/v1/jobs/a/b/reprint", 404, "", "<none>"},
      {"GET", "/v1/jobs/x/reprint", 405, "", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = serve(router, {c.method, c.target});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(header_or_none(res, "allow"), c.allow);
  }
}

TEST(Routing, InvalidUtf8SegmentIsRefused) {
  // %FF%FE decodes to bytes that are not UTF-8, so the id is refused with 400 rather than handed
  // to the handler.
  auto res = serve(echo_router(), {"POST", "/v1/jobs/%FF%FE/reprint"});
  EXPECT_EQ(res.status, 400u);
  // rfind at position 0 returns 0 only when the body starts with the prefix.
  EXPECT_EQ(res.body.rfind("Invalid URL: ", 0), 0u) << res.body;
}

TEST(Routing, HeadKeepsStatusAndHeadersWithoutBody) {
  const auto router = echo_router();
  auto get = serve(router, {"GET", "/v1/fixed"});
  // HEAD runs the GET handler; head_content_length keeps the length the GET body would have had,
  // so the header can be sent with no body.
  auto head = serve(router, {"HEAD", "/v1/fixed"});
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_TRUE(head.body.empty());
  ASSERT_TRUE(head.head_content_length.has_value());
  EXPECT_EQ(*head.head_content_length, get.body.size());
}

TEST(CrossOrigin, PreflightAndHeaders) {
  const auto router = echo_router();
  // Expected on every response below, the 404 and the foreign-origin preflight included.
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> extra;
    unsigned status;
    std::string allow_origin, allow_methods, allow_pna;
  };
  // A preflight answers 200 for any origin and any path, with the same method list; only an
  // allowed origin is echoed. The private-network header is granted whenever the request header is
  // exactly "true", whatever the origin.
  const Case cases[] = {
      {"allowed local dev origin", "OPTIONS", "/v1/print", {{"origin", "http://localhost:3000"}}, 200,
       "http://localhost:3000", "GET,POST,OPTIONS", "<none>"},
      {"web app origin", "OPTIONS", "/v1/print", {{"origin", "https://app.corvane.io"}}, 200, "https://app.corvane.io",
       "GET,POST,OPTIONS", "<none>"},
      {"www web app origin", "OPTIONS", "/v1/print", {{"origin", "https://www.app.corvane.io"}}, 200,
       "https://www.app.corvane.io", "GET,POST,OPTIONS", "<none>"},
      {"foreign origin", "OPTIONS", "/v1/print", {{"origin", "https://evil.example"}}, 200, "<none>",
       "GET,POST,OPTIONS", "<none>"},
      {"origin compared byte for byte", "OPTIONS", "/v1/print", {{"origin", "HTTP://localhost:3000"}}, 200, "<none>",
       "GET,POST,OPTIONS", "<none>"},
      {"private network", "OPTIONS", "/v1/print",
       {{"origin", "https://evil.example"}, {"access-control-request-private-network", "true"}}, 200, "<none>",
       "GET,POST,OPTIONS", "true"},
      {"private network needs exactly true", "OPTIONS", "/v1/print",
       {{"access-control-request-private-network", "TRUE"}}, 200, "<none>", "GET,POST,OPTIONS", "<none>"},
      {"preflight on unknown path", "OPTIONS", "/nowhere", {}, 200, "<none>", "GET,POST,OPTIONS", "<none>"},
      {"plain GET from allowed origin", "GET", "/v1/health", {{"origin", "http://localhost:3000"}}, 200,
       "http://localhost:3000", "<none>", "<none>"},
      {"404 carries the headers", "GET", "/nowhere", {{"origin", "http://localhost:3000"}}, 404,
       "http://localhost:3000", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the default Host header and appends the case's extra headers after it.
    Sent s{c.method, c.target};
    s.headers.insert(s.headers.end(), c.extra.begin(), c.extra.end());
    auto res = serve(router, s);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(header_or_none(res, "access-control-allow-origin"), c.allow_origin);
    EXPECT_EQ(header_or_none(res, "access-control-allow-methods"), c.allow_methods);
    EXPECT_EQ(header_or_none(res, "access-control-allow-private-network"), c.allow_pna);
    EXPECT_EQ(header_or_none(res, "vary"), vary);
    EXPECT_EQ(header_or_none(res, "access-control-allow-credentials"), "<none>");
    EXPECT_EQ(header_or_none(res, "access-control-max-age"), "<none>");
    if (c.method == "OPTIONS") {
      EXPECT_EQ(header_or_none(res, "access-control-allow-headers"), "content-type");
      EXPECT_TRUE(res.body.empty());
    }
  }
}

TEST(SafeForms, HostMustBeLoopback) {
  const auto router = echo_router();
  struct Case {
    std::optional<std::string> host;
    unsigned status;
  };
  // Loopback names and local.corvane.io pass with or without port and in any case; an IPv6
  // literal, an empty or absent Host, and names that only begin or end like an allowed one get
  // 403.
  const Case cases[] = {
      {"127.0.0.1:9110", 200}, {"127.0.0.1", 200},        {"localhost:9110", 200}, {"LocalHost", 200},
      {"local.corvane.io:9111", 200}, {"evil.example", 403}, {"evil.example:9110", 403},
      {"127.0.0.1.evil.example", 403}, {"localhost.evil.example:9110", 403}, {"[::1]:9110", 403}, {"", 403},
      {std::nullopt, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("<no host>"));
    // OPTIONS is refused too, so the Host check runs before preflight handling.
    for (const std::string method : {"GET", "OPTIONS"}) {
      Sent s{method, "/v1/health", {}};
      if (c.host) s.headers.emplace_back("host", *c.host);
      s.headers.emplace_back("origin", "http://localhost:3000");
      auto res = serve(router, s);
      EXPECT_EQ(res.status, c.status) << method;
      if (c.status == 403) {
        EXPECT_EQ(res.body, R"({"error":"host not allowed"})");
      }
      // The refusal still echoes the allowed origin, so the page can read the error.
      EXPECT_EQ(header_or_none(res, "access-control-allow-origin"), "http://localhost:3000");
    }
  }
}

// Every allowed origin exactly, and look-alikes of each that a prefix, suffix or case-blind match
// would let in: none of those may be echoed on a preflight or send a POST.
TEST(SafeForms, OnlyTheExactAllowedOriginsAreAllowed) {
  const auto router = echo_router();
  for (const std::string_view allowed : {WEB_APP_ORIGIN, WEB_APP_WWW_ORIGIN, LOCAL_DEV_ORIGIN}) {
    const std::string origin(allowed);
    SCOPED_TRACE(origin);
    EXPECT_TRUE(is_allowed_origin(origin));
    Sent preflight{"OPTIONS", "/v1/print", {{"host", "127.0.0.1:9110"}, {"origin", origin}}};
    EXPECT_EQ(header_or_none(serve(router, preflight), "access-control-allow-origin"), origin);
    Sent post{"POST", "/v1/print", {{"host", "127.0.0.1:9110"}, {"origin", origin}}};
    EXPECT_EQ(serve(router, post).status, 200u);

    const std::string scheme_end = origin.substr(0, origin.find("://") + 3);
    const std::string host = origin.substr(scheme_end.size());
    for (const std::string& look_alike :
         {origin + ".evil.example", origin + "/", origin + "0", origin + ":443", origin + "@evil.example",
          scheme_end + "evil" + host, scheme_end + "evil." + host, origin.substr(0, origin.size() - 1),
          upper(origin), (origin.starts_with("https") ? "http" + origin.substr(5) : "https" + origin.substr(4)),
          origin + std::string(1, '\0'), " " + origin}) {
      SCOPED_TRACE(look_alike);
      EXPECT_FALSE(is_allowed_origin(look_alike));
      Sent fake_preflight{"OPTIONS", "/v1/print", {{"host", "127.0.0.1:9110"}, {"origin", look_alike}}};
      EXPECT_EQ(header_or_none(serve(router, fake_preflight), "access-control-allow-origin"), "<none>");
      Sent fake_post{"POST", "/v1/print", {{"host", "127.0.0.1:9110"}, {"origin", look_alike}}};
      const auto refused = serve(router, fake_post);
      // A disallowed origin is refused on POST with 403 and a JSON error, while its preflight only
      // leaves out the allow-origin header.
      EXPECT_EQ(refused.status, 403u);
      EXPECT_EQ(refused.body, R"({"error":"origin not allowed"})");
    }
  }
}

// Host names are compared without regard to ASCII case, with or without a port, for every allowed host.
TEST(SafeForms, AllowedHostsInAnyCase) {
  const auto router = echo_router();
  for (const std::string& host : {std::string("localhost"), std::string(LOOPBACK_HOST)}) {
    std::string mixed = host;
    // Upper-cases every even index: "localhost" becomes "LoCaLhOsT".
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper(mixed.substr(i, 1))[0];
    for (const std::string& form : {host, upper(host), mixed}) {
      for (const std::string port : {"", ":9110", ":9111"}) {
        SCOPED_TRACE(form + port);
        EXPECT_EQ(serve(router, {"GET", "/v1/health", {{"host", form + port}}}).status, 200u);
        // The agent's own page posting from that host in that case is not a foreign origin.
        Sent own{"POST", "/v1/print", {{"host", form + port}, {"origin", "https://" + form + port}}, {}, true};
        EXPECT_EQ(serve(router, own).status, 200u);
      }
    }
    // Nor does case let a look-alike through.
    for (const std::string& fake : {upper(host) + ".EVIL.EXAMPLE:9110", "X" + upper(host)}) {
      SCOPED_TRACE(fake);
      EXPECT_EQ(serve(router, {"GET", "/v1/health", {{"host", fake}}}).status, 403u);
    }
  }
}

TEST(SafeForms, PostFromForeignPagesIsRefused) {
  const auto router = echo_router();
  struct Case {
    std::optional<std::string> origin;
    bool tls;
    unsigned status;
  };
  // No origin is allowed. An origin naming the agent itself must match the Host's address and port
  // and the connection's scheme: https over a plain connection, another port and the opaque "null"
  // are all 403.
  const Case cases[] = {
      {std::nullopt, false, 200},
      {"http://localhost:3000", false, 200},
      {"https://app.corvane.io", true, 200},
      {"http://127.0.0.1:9110", false, 200},   // the agent's own dashboard
      {"https://127.0.0.1:9110", true, 200},
      {"https://127.0.0.1:9110", false, 403},  // scheme of another listener
      {"http://127.0.0.1:9111", false, 403},
      {"https://evil.example", false, 403},
      {"null", false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("<no origin>") + (c.tls ? " over TLS" : ""));
    Sent s{"POST", "/v1/print"};
    s.tls = c.tls;
    if (c.origin) s.headers.emplace_back("origin", *c.origin);
    auto res = serve(router, s);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body, R"({"error":"origin not allowed"})");
    }
    EXPECT_EQ(header_or_none(res, "vary"), "origin, access-control-request-method, access-control-request-headers");
  }
  // GET is never refused for its origin: reading is what cross-origin policy is for.
  Sent get{"GET", "/v1/health", {{"host", "127.0.0.1:9110"}, {"origin", "https://evil.example"}}};
  EXPECT_EQ(serve(router, get).status, 200u);
}

TEST(JsonBody, RefusalsComeInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    BodyStatus body_status;
    std::string body_error;
    unsigned status;  // 0: accepted
    std::string text;
  };
  // Content type is checked first (415 even with an over-long body), then the body status (413 too
  // long, 400 unreadable with its error), then the JSON syntax (400), then the fields (422 on a
  // member given twice). The media type is compared case-blind with parameters ignored, and a
  // +json suffix under application is accepted, but text/json is not.
  const Case cases[] = {
      {"no content type", std::nullopt, "{}", BodyStatus::whole, "", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "text/plain", "{}", BodyStatus::whole, "", 415, "Expected request with `Content-Type: application/json`"},
      {"json in another type", "text/json", "{}", BodyStatus::whole, "", 415, "Expected request with `Content-Type: application/json`"},
      {"415 before 413", "text/plain", "", BodyStatus::too_long, "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"plain json", "application/json", "{}", BodyStatus::whole, "", 0, ""},
      {"json with parameters", "application/json; charset=utf-8", "{}", BodyStatus::whole, "", 0, ""},
      {"upper case", "Application/JSON", "{}", BodyStatus::whole, "", 0, ""},
      {"structured suffix", "application/vnd.corvane+json", "{}", BodyStatus::whole, "", 0, ""},
      {"too long", "application/json", "", BodyStatus::too_long, "", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"broken transfer", "application/json", "", BodyStatus::unreadable, "bad chunk", 400, "Failed to buffer the request body: bad chunk"},
      {"not json", "application/json", "{", BodyStatus::whole, "", 400, "Failed to parse the request body as JSON: "},
      {"trailing", "application/json", "{} x", BodyStatus::whole, "", 400, "Failed to parse the request body as JSON: "},
      {"member twice", "application/json", R"({"a":1,"a":2})", BodyStatus::whole, "", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "POST";
    if (c.content_type) req.headers.emplace_back("content-type", *c.content_type);
    req.body = c.body;
    req.body_status = c.body_status;
    req.body_error = c.body_error;
    // Yields the parsed body or a ready plain-text error Response.
    auto got = read_json_body(req);
    if (c.status == 0) {
      EXPECT_TRUE(got.ok());
      continue;
    }
    ASSERT_FALSE(got.ok());
    const auto& res = got.error();
    EXPECT_EQ(res.status, c.status);
    // Compared as a prefix, because parse errors carry the parser's own detail after the fixed
    // text.
    EXPECT_EQ(res.body.substr(0, c.text.size()), c.text);
    EXPECT_EQ(header_or_none(res, "content-type"), "text/plain; charset=utf-8");
  }
}

TEST(PortSetting, ParsesStrictDecimal) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  // An optional leading plus and leading zeros are accepted, and "0" gives 0 rather than the
  // default; whitespace, a sign alone, letters, non-ASCII bytes, values above 65535 and digit
  // strings too long for any integer all fall back to 9110, as does an unset variable.
  const Case cases[] = {
      {std::nullopt, 9110}, {"9200", 9200}, {"+9200", 9200}, {" 9200", 9110}, {"9200 ", 9110},
      {"-1", 9110},         {"70000", 9110}, {"65535", 65535}, {"65536", 9110}, {"abc", 9110},
      {"", 9110},           {"+", 9110},   {"0", 0},         {"0009200", 9200}, {"92O0", 9110},
      {"99999999999999999999", 9110}, {std::string("\xff\xfe", 2), 9110},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Each case sets or removes the variable before reading it, so no value carries over from the
    // previous case.
    if (c.value)
      ::setenv("CORVANE_TEST_PORT", c.value->c_str(), 1);
    else
      ::unsetenv("CORVANE_TEST_PORT");
    EXPECT_EQ(port_setting("CORVANE_TEST_PORT", 9110), c.port);
  }
}

}  // namespace
}  // namespace corvane
