// The data directory and the cached loopback certificate.
#include <system_error>

#include "common/console.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "common/files.hpp"
#include "loopback_cert/store.hpp"


namespace corvane {

namespace fs = std::filesystem;

std::pair<fs::path, fs::path> cert_files(const fs::path& dir) { return {dir / "loopback.crt", dir / "loopback.key"}; }

std::optional<TlsFiles> tls_env_override() {
  auto cert = env_setting("CORVANE_TLS_CERT");
  auto key = env_setting("CORVANE_TLS_KEY");
  if (!cert || !key) return std::nullopt;
  return TlsFiles{path_from_utf8(*cert), path_from_utf8(*key), false};
}

result<std::pair<fs::path, fs::path>> cache_cert(const fs::path& dir, std::string_view cert_pem,
                                                 std::string_view key_pem) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  const auto paths = cert_files(dir);
  const auto& [cert_path, key_path] = paths;
  // A certificate beside a key it does not belong to makes HTTPS fail at the next start, so the pair
  // on disk changes as a whole: both texts go to temporary files first, and only then are renamed into
  // place. Should the second rename fail, the previous key comes back from a hard link kept aside.
  const fs::path cert_tmp = temporary_name(cert_path);
  const fs::path key_tmp = temporary_name(key_path);
  const fs::path key_before = temporary_name(key_path);
  auto clean_up = [&] {
    std::error_code ignored;
    for (const auto& p : {cert_tmp, key_tmp, key_before}) fs::remove(p, ignored);
  };
  if (auto w = write_whole_file(cert_tmp, cert_pem, false); !w) {
    clean_up();
    return fail(w.error());
  }
  if (auto w = write_whole_file(key_tmp, key_pem, true); !w) {
    clean_up();
    return fail(w.error());
  }
  std::error_code link_ec;
  fs::create_hard_link(key_path, key_before, link_ec);
  const bool kept_key = !link_ec;
  if (auto moved = replace_file(key_tmp, key_path); !moved) {
    clean_up();
    return fail(moved.error());
  }
  if (auto moved = replace_file(cert_tmp, cert_path); !moved) {
    std::error_code ignored;
    if (!kept_key || !replace_file(key_before, key_path)) fs::remove(key_path, ignored);
    clean_up();
    return fail(moved.error());
  }
  clean_up();
  sync_folder(dir);
  return paths;
}

std::optional<TlsFiles> cached_cert(const fs::path& cert_path, const fs::path& key_path) {
  std::error_code ec1;
  std::error_code ec2;
  const bool both = fs::exists(cert_path, ec1) && !ec1 && fs::exists(key_path, ec2) && !ec2;
  if (!both) return std::nullopt;
  console_out("Using cached loopback cert.");
  return TlsFiles{cert_path, key_path, true};
}

std::string read_cached_cert(const fs::path& dir) {
  auto text = read_whole_file(cert_files(dir).first);
  if (!text || !is_valid_utf8(*text)) return {};
  return std::move(text).value();
}

}  // namespace corvane
