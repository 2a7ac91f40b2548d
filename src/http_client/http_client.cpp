// The blocking HTTP client on libcurl. Every rule of the exchange is set here explicitly, because the
// library's defaults differ from them: it would read proxy variables, follow redirects its own way,
// keep the Authorization header on the same host, trust the system's certificate folder and time out
// per transfer rather than per exchange.
#include "http_client/http_client.hpp"
#include "http_client/http_client_test_hooks.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "http_client/roots.hpp"

namespace corvane::http {

namespace {

// Everything the two callbacks learn from one hop of an exchange. A fresh one is made for each
// hop, so nothing carries over from the previous answer.
struct Transfer {
  std::string body;
  bool body_too_long = false;
  long status = 0;          // of the latest head seen
  bool head_done = false;   // a final (non-1xx) head has been read whole
  // The first Location header of the latest head, trimmed of white space. It is resolved against
  // the hop's URL only when the answer is followed.
  std::optional<std::string> location;
};

// Collects the body for libcurl's write callback and refuses a chunk that would pass
// MAX_RESPONSE_BODY. With 10 bytes of room left, a 20-byte chunk sets the flag, and nothing of
// that chunk is kept.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > MAX_RESPONSE_BODY) {
    t->body_too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

// Reads each header line libcurl hands over, the closing blank line included. It keeps only the
// status, the end of a final head and the first Location; returning n tells libcurl every line was
// taken.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line wipes what the previous head left, so a 1xx interim head lends the final one
  // neither its status nor its Location.
  if (line.starts_with("HTTP/")) {  // a new head (after a 1xx, or the first)
    t->location.reset();
    t->head_done = false;
    t->status = 0;
    // Three digits after the version, or no status at all (libcurl refuses such a line as well).
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      long code = 0;
      // Each digit extends the code, and a non-digit makes it -1 and keeps it there. For "HTTP/1.1
      // 200 OK" the space is at 8 and "200" gives 200; "HTTP/1.1 2x0" gives -1, stored as status
      // 0.
      for (char c : line.substr(sp + 1, 3)) code = (c >= '0' && c <= '9' && code >= 0) ? code * 10 + (c - '0') : -1;
      t->status = code > 0 ? code : 0;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // Only the blank line closing a head of status 200 or more marks it whole. A 1xx head, or one
    // with no readable status, never does.
    if (t->status >= 200) t->head_done = true;
    return n;
  }
  const auto colon = line.find(':');
  // The name is matched without regard to case, and a second Location in the same head is ignored.
  if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "location") && !t->location) {
    t->location = std::string(trim_white_space(line.substr(colon + 1)));
  }
  return n;
}

// Owns a handle of libcurl's URL API. h is null when it could not be made, which the caller
// checks; copying is forbidden so the handle is cleaned up exactly once.
struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() = default;
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // Returns one part of the URL as an owned string, or nullopt when libcurl has no such part or
  // fails. libcurl's own copy is freed here.
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

// Owns the header list handed to libcurl and frees it when its scope ends, so it must outlive the
// curl_easy_perform that reads it.
struct Slist {
  curl_slist* list = nullptr;
  Slist() = default;
  ~Slist() { curl_slist_free_all(list); }
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

std::string transport_text(const std::string& url, std::string_view kind, std::string_view detail,
                           std::string_view cause) {
  std::string text;
  if (!url.empty()) text = url + ": ";
  text += kind;
  if (!detail.empty()) (text += ": ") += detail;
  if (!cause.empty()) (text += ": ") += cause;
  return text;
}

Error transport_error(const std::string& url, std::string_view kind, std::string_view detail,
                      std::string_view cause) {
  return Error{Error::Kind::transport, transport_text(url, kind, detail, cause)};
}

// The kind and detail of a failed transfer.
std::pair<std::string_view, std::string_view> classify(CURLcode code, const Transfer& t) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return {"Bad URL", ""};
    case CURLE_COULDNT_RESOLVE_HOST: return {"Dns Failed", ""};
    case CURLE_COULDNT_CONNECT: return {"Connection Failed", ""};
    case CURLE_OPERATION_TIMEDOUT: return {"Network Error", "timed out"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return {"Connection Failed", "TLS"};
    // Also HTTP/0.9 ("Received HTTP/0.9 when not allowed"): the scheme was checked before.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      // A status already read means the status line passed and a later header line was refused.
      // With no status read, the status line itself was refused.
      return {t.status != 0 ? "Bad Header" : "Bad Status", ""};
    case CURLE_WRITE_ERROR:
      // Only a refusal from on_body sets this flag; any other write error stays a plain network
      // error.
      if (t.body_too_long) return {"Network Error", "body longer than the client takes"};
      return {"Network Error", ""};
    default: return {"Network Error", ""};
  }
}

// 301, 302 and 303 are followed for any method, because exchange turns a POST or PUT into a
// bodiless GET for them. 307 and 308 keep the method and body, so they end the exchange unless it
// is a GET.
bool followable(long status, Method method) {
  switch (status) {
    case 301:
    case 302:
    case 303: return true;
    case 307:
    case 308: return method == Method::get;
    default: return false;
  }
}

bool has_line_break(std::string_view text) {
  // The length 3 keeps the NUL in the set. Built from the bare literal, the view would stop at the
  // NUL and hold only CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

namespace {
// Every Impl made after this is set shares it. Each reads it once, in its constructor, so a later
// change leaves existing clients as they are.
std::string& extra_trusted_roots() {
  static std::string pem;
  return pem;
}
}  // namespace

struct Client::Impl {
  // Bounds a whole exchange: every hop and every body is included.
  std::chrono::milliseconds time_limit;
  CURL* curl = nullptr;  // made at the first exchange
  std::string roots_blob;  // kept alive for CURLOPT_CAINFO_BLOB (copied by libcurl, but cheap to keep)

  // The roots are built once per client and reused for every hop of every exchange.
  explicit Impl(std::chrono::milliseconds limit) : time_limit(limit) {
    const std::string& extra = extra_trusted_roots();
    roots_blob = detail::trusted_roots(extra);
  }
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // This client's handle made, or the transport error of an exchange with `url`.
  result<ok_t, Error> ready(const std::string& url) {
    // Once for the process, before any handle (a function-local static is made by one thread only);
    // never undone, as other threads may still use the library while the process exits.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    // Because this is a static, a failed global init is never retried, and every later exchange in
    // the process fails with the same cause.
    if (initialised != CURLE_OK)
      return fail_with(transport_error(url, "Network Error", "", curl_easy_strerror(initialised)));
    // The handle is made once and then reused, so connections stay cached between this client's
    // exchanges.
    if (!curl) curl = curl_easy_init();
    if (!curl) return fail_with(transport_error(url, "Network Error", "", "could not make an HTTP client"));
    return ok_t{};
  }

  // One request and its answer, with no redirect followed.
  CURLcode send_once(const std::string& url, Method method, const std::optional<std::string>& bearer,
                     const std::optional<std::string>& body, long timeout_ms, Transfer& t, char* errbuf) {
    curl_easy_reset(curl);  // keeps the connection cache: a client's exchanges may share connections
    // Declared before the options so the list lives until perform returns; curl_easy_reset has
    // already dropped the previous hop's list pointer.
    Slist headers;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl sends the path as given, without folding "/../" or "/./" segments.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // exchange follows redirects itself: it resolves each Location and decides on the method, body
    // and token.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy, whatever http_proxy and friends say
    // HTTP/1.1 keeps every status line in the "HTTP/x.y NNN" form that on_header parses.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    const long tls_min = CURL_SSLVERSION_TLSv1_2;
    const long tls_max = CURL_SSLVERSION_MAX_TLSv1_3;
    // libcurl takes the lowest and highest allowed TLS versions in one value, or'ed together.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, tls_min | tls_max);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // No folder of certificates is used; only the file below and the blob, if there is one, are
    // trusted.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO, detail::ca_bundle_file());
    // On posix the blob holds only the test roots, so in the agent it stays empty and the file
    // alone is used. On Windows it holds the compiled-in roots, and the file is null.
    if (!roots_blob.empty()) {
      // With CURL_BLOB_COPY, libcurl copies the bytes, so the local curl_blob may end with this
      // block.
      curl_blob blob{roots_blob.data(), roots_blob.size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    // libcurl uses no signals for its time-outs, which it requires when it runs in a
    // multi-threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // This is what is left of the exchange's time limit, so this hop's head and body count against
    // the same deadline as the earlier hops.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

    if (bearer) headers.add("Authorization: Bearer " + *bearer);
    switch (method) {
      case Method::get: curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); break;
      case Method::post:
      case Method::put:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The POST settings make libcurl send the body; the custom verb only changes the method
        // word to PUT.
        if (method == Method::put) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        // With no body, a zero size and an empty string make libcurl send an empty body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
        // An empty "Content-Type:" removes the form content type that libcurl would add to a POST.
        headers.add(body ? "Content-Type: application/json" : "Content-Type:");
        headers.add("Expect:");  // no wait for a 100 Continue that the service need not send
        break;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    // Cleared so that a message left by the previous hop is not read after this one.
    errbuf[0] = '\0';
    return curl_easy_perform(curl);
  }

  static const char* user_agent() {
    // Built once for the process, so the pointer stays valid for every handle that uses it.
    static const std::string ua = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return ua.c_str();
  }

  result<Response, Error> exchange(const Request& request) {
    using clock = std::chrono::steady_clock;
    // Taken first, so library start-up and every hop count against one deadline.
    const auto deadline = clock::now() + time_limit;
    if (auto is_ready = ready(request.url); !is_ready) return fail_with(std::move(is_ready).error());
    // A CR, LF or NUL in the token would end the Authorization line early and begin another
    // header.
    if (request.bearer_token && has_line_break(*request.bearer_token))
      return fail_with(transport_error(request.url, "Bad Header", "Authorization", "the token holds a line break"));

    // The first URL only feeds the text of a status error; url, method and body change as
    // redirects are followed.
    const std::string& first_url = request.url;
    std::string url = first_url;
    Method method = request.method;
    std::optional<std::string> body = request.json_body;
    int redirects = 0;

    for (;;) {
      // The URL as given, parsed only to check it and read its scheme: libcurl gets the text itself.
      UrlHandle parsed;
      if (!parsed.h) return fail_with(transport_error(url, "Network Error", "", "out of memory"));
      // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so a well-formed URL with another scheme
      // is reported as an unknown scheme rather than a bad URL.
      if (const auto rc = curl_url_set(parsed.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
          rc != CURLUE_OK) {
        // Here the URL is the detail, with no URL prefix; an empty one reads "empty URL".
        return fail_with(transport_error("", "Bad URL", url.empty() ? "empty URL" : url, curl_url_strerror(rc)));
      }
      const auto scheme = parsed.get(CURLUPART_SCHEME);
      if (!scheme || (*scheme != "http" && *scheme != "https"))
        return fail_with(transport_error(url, "Unknown Scheme", scheme.value_or(""), ""));

      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      // Checked before each hop because libcurl reads a time-out of 0 as no limit. Less than a
      // whole millisecond left truncates to 0 and ends the exchange here.
      if (left.count() <= 0)
        return fail_with(transport_error(url, "Network Error", "timed out",
                                         "the time limit of " + std::to_string(time_limit.count()) +
                                             " ms ran out while following redirects"));

      Transfer t;
      char errbuf[CURL_ERROR_SIZE];
      // The token goes with the first request only, never to a redirect target.
      const std::optional<std::string> bearer = redirects == 0 ? request.bearer_token : std::nullopt;
      const CURLcode code = send_once(url, method, bearer, body, static_cast<long>(left.count()), t, errbuf);

      long status = t.status;
      // On success, libcurl's own status replaces the one on_header read; after a failure, only
      // on_header's status is there.
      if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // A redirect needs a Location and a status that can be followed for the current method. Any
      // other 3xx answer is returned as the final answer.
      const bool redirect = status >= 300 && status <= 398 && t.location && followable(status, method);

      if (code != CURLE_OK) {
        const auto [kind, detail] = classify(code, t);
        const std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        auto error = transport_error(url, kind, detail, cause);
        // A head that arrived whole makes the exchange's outcome; only the body is missing.
        if (!t.head_done || redirect) return fail_with(std::move(error));
        // A status of 400 or more still wins over the broken body. Otherwise the answer is
        // returned with an empty body and the transport error as its body_error.
        if (status >= 400) return fail_with(status_error(url, status, first_url, redirects));
        return Response{status, url, std::string(), std::move(error.text)};
      }

      if (redirect) {
        // redirects counts the hops already followed: with MAX_REDIRECTS at 4, the fifth redirect
        // answer ends the exchange.
        if (redirects == MAX_REDIRECTS)
          return fail_with(transport_error(url, "Too Many Redirects",
                                           "reached max redirects (" + std::to_string(MAX_REDIRECTS + 1) + ")", ""));
        ++redirects;
        UrlHandle next;
        curl_url_set(next.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        if (const auto rc = curl_url_set(next.h, CURLUPART_URL, t.location->c_str(), CURLU_NON_SUPPORT_SCHEME);
            rc != CURLUE_OK)
          return fail_with(
              transport_error(url, "Bad Header", "Location: " + cut_quoted(*t.location), curl_url_strerror(rc)));
        auto resolved = next.get(CURLUPART_URL);
        if (!resolved) return fail_with(transport_error(url, "Bad Header", "Location: " + cut_quoted(*t.location), ""));
        url = std::move(*resolved);
        // Only 301, 302 and 303 reach this with a method other than GET, since followable refuses
        // 307 and 308 for them.
        if (status <= 303 && method != Method::get) {
          method = Method::get;
          body.reset();
        }
        // The next hop parses and checks the new URL afresh, scheme included.
        continue;
      }

      if (status >= 400) return fail_with(status_error(url, status, first_url, redirects));
      return Response{status, url, std::move(t.body), std::nullopt};
    }
  }

  static Error status_error(const std::string& url, long status, const std::string& first_url, int redirects) {
    std::string text = url + ": status code " + std::to_string(status);
    if (redirects > 0) text += " (redirected from " + first_url + ")";
    return Error{Error::Kind::status, std::move(text)};
  }
};

Client::Client(std::chrono::milliseconds time_limit) : impl_(std::make_unique<Impl>(time_limit)) {}

// Sets the extra roots for clients made afterwards; an existing client keeps the roots built in
// its constructor.
void set_extra_trusted_roots_for_tests(std::string pem) { extra_trusted_roots() = std::move(pem); }
// Defined here, where Impl is a complete type, as unique_ptr needs for its deletion.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

result<Response, Error> Client::exchange(const Request& request) { return impl_->exchange(request); }

result<json> read_json_body(const Response& response) {
  // A body that did not arrive whole is never parsed; its transport error is returned as it is.
  if (response.body_error) return fail(*response.body_error);
  auto value = read_json(response.body);
  if (!value) return fail("Failed to read JSON: " + value.error().message);
  return std::move(value).value();
}

}  // namespace corvane::http
