// The private PKI of the TLS tests and benchmarks, made once per process by
// tests/support/make_pki.py in a temporary folder: a trusted authority, an
// untrusted one, and server certificates that are good or fail one check
// each (see make_pki.py for the list).
#pragma once

#include <string>

class TestPki {
public:
  // The process's PKI, made on first use.
  static const TestPki& Get();

  // The trusted authority's certificate (for SSL_CERT_FILE or a ca-file).
  std::string CaFile() const { return Certificate("ca"); }
  // NAME.pem and NAME.key: server, wrong-name, expired, self-signed,
  // unknown-issuer; ca and other-ca for the authorities.
  std::string Certificate(const std::string& name) const { return folder_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return folder_ + "/" + name + ".key"; }
  const std::string& Folder() const noexcept { return folder_; }

private:
  TestPki();
  std::string folder_;
};
