// The loopback certificate's download, the start-up decision where the HTTPS listener's pair comes
// from, and the periodic refresh's step.
#include "common/console.hpp"
#include "common/constants.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "http_client/http_client.hpp"
#include "loopback_cert/loopback_cert.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string cert_url() {
  if (auto url = env_setting("CORVANE_CERT_URL")) return std::move(*url);
  return std::string(CERT_DOWNLOAD_URL);
}

namespace {

// The body as a CertBlob: both members strings, each once (the reader refuses a member twice).
result<CertBlob> cert_blob_from(const json& value) {
  if (!value.is_object()) return fail("Failed to read JSON: expected an object with `cert` and `key`");
  CertBlob blob;
  for (const char* name : {"cert", "key"}) {
    const auto it = value.find(name);
    if (it == value.end()) return fail(std::string("Failed to read JSON: missing field `") + name + "`");
    if (!it->is_string()) return fail(std::string("Failed to read JSON: `") + name + "` is not a string");
    (name[0] == 'c' ? blob.cert : blob.key) = it->get<std::string>();
  }
  return blob;
}

}  // namespace

result<CertBlob> fetch_cert() {
  http::Client client(CERT_FETCH_TIME_LIMIT);
  const http::Request request{http::Method::get, cert_url(), std::nullopt, std::nullopt};
  auto answer = client.exchange(request);
  if (!answer) return fail("fetch: " + answer.error().text);
  auto body = http::read_json_body(*answer);
  if (!body) return fail("parse cert json: " + body.error());
  auto blob = cert_blob_from(*body);
  if (!blob) return fail("parse cert json: " + blob.error());
  if (trim_white_space(blob->cert).empty() || trim_white_space(blob->key).empty())
    return fail("server returned empty cert/key");
  // Checked here, before anything is cached: a pair that the listener could not load must not take the
  // place of a good one on disk.
  if (auto usable = check_tls_pair(blob->cert, blob->key); !usable) return fail("unusable cert/key: " + usable.error());
  return blob;
}

std::optional<TlsFiles> load_tls_files() {
  if (auto named = tls_env_override()) return named;
  const fs::path dir = data_dir();
  const auto [cert_path, key_path] = cert_files(dir);
  auto fetched = fetch_cert();
  if (!fetched) {
    console_err("cert fetch failed (" + fetched.error() + "); trying cached copy");
    return cached_cert(cert_path, key_path);
  }
  auto cached = cache_cert(dir, fetched->cert, fetched->key);
  if (!cached) {
    console_err("could not cache fetched cert: " + cached.error());
    return cached_cert(cert_path, key_path);
  }
  console_out("Fetched loopback cert from " + cert_url());
  // The listener loads the pair from these files, never from memory.
  return TlsFiles{cached->first, cached->second, true};
}

std::optional<std::pair<fs::path, fs::path>> refresh_cert() {
  auto fetched = fetch_cert();
  if (!fetched) return std::nullopt;
  const fs::path dir = data_dir();
  if (trim_white_space(read_cached_cert(dir)) == trim_white_space(fetched->cert)) return std::nullopt;
  auto cached = cache_cert(dir, fetched->cert, fetched->key);
  if (!cached) return std::nullopt;
  return std::move(cached).value();
}

}  // namespace corvane
