#pragma once
// Throw-away certificates and keys made with the openssl program for one test run, in a private folder
// that is removed afterwards. Nothing here is ever committed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/process.hpp"

namespace corvane::test {

class CertFolder {
 public:
  CertFolder() {
    char tmpl[] = "/tmp/corvane-certs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~CertFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CertFolder(const CertFolder&) = delete;
  CertFolder& operator=(const CertFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  // Runs openssl with `args` in the folder; a failure fails the test that called it.
  void openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"-c", "cd \"$0\" && exec openssl \"$@\"", dir_.string()};
    full.insert(full.end(), args.begin(), args.end());
    auto run = run_process("sh", full);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
  }

  void ec_key(const std::string& name) const {  // PKCS#8
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name});
  }
  void rsa_key(const std::string& name) const {  // PKCS#8
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", name});
  }
  // A self-signed certificate for the loopback host with the given serial (hex, without 0x).
  void self_signed(const std::string& key, const std::string& cert, const std::string& serial,
                   const std::string& subject = "/CN=local.corvane.io") const {
    openssl({"req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "2", "-set_serial",
             "0x" + serial, "-addext", "subjectAltName=DNS:local.corvane.io,IP:127.0.0.1", "-out", cert});
  }
  // A certificate for `key`, issued by the CA pair.
  void issued(const std::string& key, const std::string& cert, const std::string& serial, const std::string& ca_key,
              const std::string& ca_cert) const {
    openssl({"req", "-x509", "-new", "-key", key, "-subj", "/CN=local.corvane.io", "-days", "2", "-set_serial",
             "0x" + serial, "-addext", "subjectAltName=DNS:local.corvane.io,IP:127.0.0.1", "-CA", ca_cert, "-CAkey",
             ca_key, "-out", cert});
  }

  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace corvane::test
