// The TLS configuration built from PEM files, seen by a real OpenSSL client over a memory link.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "loopback_cert/loopback_cert.hpp"
#include "test_certs.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// One connection as the listener makes it: a server SSL from the configuration current at "accept",
// linked to an OpenSSL client through a BIO pair.
class Connection {
 public:
  explicit Connection(const ReloadableTlsConfig& config, const std::vector<std::string>& alpn = {"h2", "http/1.1"})
      : client_ctx_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free),
        client_(SSL_new(client_ctx_.get()), &SSL_free),
        server_(SSL_new(config.current().get()), &SSL_free) {
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    SSL_set_bio(client_.get(), client_bio, client_bio);
    SSL_set_bio(server_.get(), server_bio, server_bio);
    SSL_set_connect_state(client_.get());
    SSL_set_accept_state(server_.get());
    SSL_set_tlsext_host_name(client_.get(), "local.corvane.io");
    std::string wire;
    for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
    if (!wire.empty())
      SSL_set_alpn_protos(client_.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  }

  bool handshake() {
    for (int round = 0; round < 50; ++round) {
      const int c = SSL_do_handshake(client_.get());
      const int s = SSL_do_handshake(server_.get());
      if (c == 1 && s == 1) return true;
      if (!retry(client_.get(), c) || !retry(server_.get(), s)) return false;
    }
    return false;
  }

  // The client sends `text`, the server sends back what it read, and the client gives what it got.
  std::string echo(const std::string& text) {
    if (SSL_write(client_.get(), text.data(), static_cast<int>(text.size())) <= 0) return "<client write failed>";
    std::string got = read_all(server_.get(), text.size());
    if (SSL_write(server_.get(), got.data(), static_cast<int>(got.size())) <= 0) return "<server write failed>";
    return read_all(client_.get(), got.size());
  }

  std::string peer_serial() const {
    std::unique_ptr<X509, void (*)(X509*)> cert(SSL_get1_peer_certificate(client_.get()), &X509_free);
    if (!cert) return "<none>";
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr),
                                                 &BN_free);
    char* hex = BN_bn2hex(bn.get());
    std::string out = hex;
    OPENSSL_free(hex);
    return out;
  }

  int peer_chain_length() const {
    auto* chain = SSL_get_peer_cert_chain(client_.get());
    return chain ? sk_X509_num(chain) : 0;
  }

  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client_.get(), &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

 private:
  static bool retry(SSL* ssl, int rc) {
    if (rc == 1) return true;
    const int e = SSL_get_error(ssl, rc);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  }

  std::string read_all(SSL* ssl, std::size_t want) {
    std::string out;
    char buf[256];
    for (int round = 0; round < 50 && out.size() < want; ++round) {
      // Pending post-handshake messages (session tickets) travel while the peers read.
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (!retry(ssl, n)) break;
      else {
        SSL* other = ssl == client_.get() ? server_.get() : client_.get();
        SSL_read(other, buf, 0);
      }
    }
    ERR_clear_error();
    return out;
  }

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> client_ctx_;
  std::unique_ptr<SSL, void (*)(SSL*)> client_;
  std::unique_ptr<SSL, void (*)(SSL*)> server_;
};

class TlsConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test::CertFolder;
    auto& c = *certs_;
    c.ec_key("a.key");
    c.self_signed("a.key", "a.crt", "0A01");
    c.ec_key("b.key");
    c.self_signed("b.key", "b.crt", "0A02");
    c.rsa_key("rsa.key");
    c.self_signed("rsa.key", "rsa.crt", "0B01");
    c.openssl({"rsa", "-in", "rsa.key", "-traditional", "-out", "rsa-pkcs1.key"});
    c.openssl({"ecparam", "-name", "prime256v1", "-genkey", "-out", "sec1.key"});
    c.self_signed("sec1.key", "sec1.crt", "0C01");
    c.ec_key("ca.key");
    c.self_signed("ca.key", "ca.crt", "CA01", "/CN=Corvane Test CA");
    c.ec_key("leaf.key");
    c.issued("leaf.key", "leaf.crt", "0D01", "ca.key", "ca.crt");
    c.write("chain.crt", c.read("leaf.crt") + c.read("ca.crt"));
    c.write("two-keys.key", c.read("a.key") + c.read("b.key"));
    c.write("cert-only.key", c.read("a.crt"));
    c.write("cert-and-key.key", c.read("a.crt") + c.read("a.key"));
    c.openssl({"pkcs8", "-topk8", "-in", "a.key", "-passout", "pass:secret", "-out", "encrypted.key"});
    c.write("garbage.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    c.write("empty.crt", "");
    std::string ten, eleven, padded = c.read("a.crt");
    for (int i = 0; i < 10; ++i) ten += c.read("a.crt");
    eleven = ten + c.read("a.crt");
    c.write("ten.crt", ten);
    c.write("eleven.crt", eleven);
    // Text around PEM blocks is allowed; past the bound the file is refused whatever it holds.
    padded += std::string(MAX_TLS_PEM_BYTES + 1 - padded.size(), '#');
    c.write("padded.crt", padded);
    c.write("padded.key", c.read("a.key") + std::string(MAX_TLS_PEM_BYTES, '#'));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static fs::path file(const std::string& name) { return *certs_ / name; }

  static ReloadableTlsConfig load(const std::string& cert, const std::string& key) {
    auto config = tls_config_from_pem_files(file(cert), file(key));
    if (!config) ADD_FAILURE() << cert << " + " << key << ": " << config.error();
    return std::move(config).value();
  }

  static test::CertFolder* certs_;
};
test::CertFolder* TlsConfig::certs_ = nullptr;

TEST_F(TlsConfig, ServesEveryAcceptedKeyFormAndTheWholeChain) {
  struct Case {
    std::string cert, key, serial;
    int chain_length;
  };
  const Case cases[] = {
      {"a.crt", "a.key", "0A01", 1},                // EC, PKCS#8
      {"rsa.crt", "rsa.key", "0B01", 1},            // RSA, PKCS#8
      {"rsa.crt", "rsa-pkcs1.key", "0B01", 1},      // RSA, PKCS#1
      {"sec1.crt", "sec1.key", "0C01", 1},          // EC, SEC1 after an EC PARAMETERS block
      {"a.crt", "cert-and-key.key", "0A01", 1},     // a certificate block in the key file is skipped
      {"chain.crt", "leaf.key", "0D01", 2},         // leaf and issuer, in file order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " + " + c.key);
    auto config = tls_config_from_pem_files(file(c.cert), file(c.key));
    ASSERT_TRUE(config.ok()) << config.error();
    Connection conn(*config);
    ASSERT_TRUE(conn.handshake());
    EXPECT_EQ(conn.peer_serial(), c.serial);
    EXPECT_EQ(conn.peer_chain_length(), c.chain_length);
    EXPECT_EQ(conn.echo("ping"), "ping");
  }
}

TEST_F(TlsConfig, RefusesUnusablePairsWithTheReason) {
  struct Case {
    std::string cert, key;
    std::vector<std::string> expected_parts;
    bool exact = false;
  };
  const Case cases[] = {
      {"missing.crt", "a.key", {"missing.crt", "No such file or directory"}},
      {"a.crt", "missing.key", {"missing.key", "No such file or directory"}},
      {".", "a.key", {"Is a directory"}},
      {"a.crt", "b.key", {"private key mismatch"}},
      {"rsa.crt", "a.key", {"different key types", "private key mismatch"}},
      {"a.crt", "two-keys.key", {"private key format not supported"}, true},
      {"a.crt", "cert-only.key", {"private key format not supported"}, true},
      {"a.crt", "encrypted.key", {"private key format not supported"}, true},
      {"a.crt", "garbage.key", {"garbage.key"}},
      {"empty.crt", "a.key", {"no certificate found in", "empty.crt"}},
      {"a.key", "a.key", {"no certificate found in"}},
      {"eleven.crt", "a.key", {"eleven.crt holds more than 10 certificates"}},
      {"padded.crt", "a.key", {"padded.crt", "larger than 65536 bytes"}},
      {"a.crt", "padded.key", {"padded.key", "larger than 65536 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " + " + c.key);
    auto config = tls_config_from_pem_files(file(c.cert), file(c.key));
    ASSERT_FALSE(config.ok());
    if (c.exact) {
      EXPECT_EQ(config.error(), c.expected_parts.front());
    }
    for (const auto& part : c.expected_parts) EXPECT_NE(config.error().find(part), std::string::npos) << config.error();
  }
}

// The check of a downloaded pair is the listener's own loading, from the texts, within the same bounds.
TEST_F(TlsConfig, CheckedPairLoadsAsTheListenerWould) {
  struct Case {
    std::string cert, key, error;  // error empty: usable
  };
  const Case cases[] = {
      {"a.crt", "a.key", ""},
      {"ten.crt", "a.key", ""},
      {"chain.crt", "leaf.key", ""},
      {"a.crt", "b.key", "SSL routines: private key mismatch"},
      {"eleven.crt", "a.key", "the certificate text holds more than 10 certificates"},
      {"padded.crt", "a.key", "the certificate text is larger than 65536 bytes"},
      {"a.crt", "padded.key", "the key text is larger than 65536 bytes"},
      {"garbage.key", "a.key", "no certificate found in the certificate text"},
      {"a.crt", "two-keys.key", "private key format not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " + " + c.key);
    auto checked = check_tls_pair(certs_->read(c.cert), certs_->read(c.key));
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      EXPECT_TRUE(tls_config_from_pem_files(file(c.cert), file(c.key)).ok());
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.error);
      EXPECT_FALSE(tls_config_from_pem_files(file(c.cert), file(c.key)).ok());
    }
  }
}

TEST_F(TlsConfig, PrefersH2ThenHttp11FromTheClientsOffer) {
  struct Case {
    std::vector<std::string> offer;
    std::string chosen;
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, "h2"},
      {{"http/1.1", "h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{"spdy/3", "h2"}, "h2"},
      {{"spdy/3"}, ""},  // no common protocol: no ALPN, the connection still comes up
      {{}, ""},
  };
  auto config = load("a.crt", "a.key");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offer));
    Connection conn(config, c.offer);
    ASSERT_TRUE(conn.handshake());
    EXPECT_EQ(conn.alpn(), c.chosen);
  }
}

TEST_F(TlsConfig, ReloadReachesNewConnectionsWhileOpenOnesKeepTheirs) {
  auto config = load("a.crt", "a.key");
  Connection before(config);
  ASSERT_TRUE(before.handshake());
  ASSERT_EQ(before.peer_serial(), "0A01");

  // The listener holds one copy, the reload loop another.
  ReloadableTlsConfig loop_copy = config;
  auto reloaded = loop_copy.reload(file("b.crt"), file("b.key"));
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();

  Connection after(config);
  ASSERT_TRUE(after.handshake());
  EXPECT_EQ(after.peer_serial(), "0A02");
  EXPECT_EQ(before.echo("opened before the reload"), "opened before the reload");
  EXPECT_EQ(before.peer_serial(), "0A01");

  // A pair that does not fit leaves the current configuration in place.
  auto failed = loop_copy.reload(file("a.crt"), file("b.key"));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("private key mismatch"), std::string::npos) << failed.error();
  Connection later(config);
  ASSERT_TRUE(later.handshake());
  EXPECT_EQ(later.peer_serial(), "0A02");
  EXPECT_EQ(after.echo("still fine"), "still fine");
}

TEST_F(TlsConfig, RefreshedPairIsAnnouncedOrRefusedWithItsLine) {
  auto config = load("a.crt", "a.key");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  apply_refreshed_cert(config, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  apply_refreshed_cert(config, std::pair{file("b.crt"), file("a.key")});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("cert reload failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("private key mismatch"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  {
    Connection conn(config);
    ASSERT_TRUE(conn.handshake());
    EXPECT_EQ(conn.peer_serial(), "0A01");
  }

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  apply_refreshed_cert(config, std::pair{file("b.crt"), file("b.key")});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Reloaded refreshed loopback cert.\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  Connection conn(config);
  ASSERT_TRUE(conn.handshake());
  EXPECT_EQ(conn.peer_serial(), "0A02");
}

}  // namespace
}  // namespace corvane
