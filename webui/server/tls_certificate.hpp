#pragma once
// The server's certificate: made self-signed on first start when the pair
// is missing, and described at every start so an operator can compare it
// with what the browser shows.
#include <string>
#include <vector>

#include "base/result.hpp"

struct CertificateInfo {
  std::string fingerprint;         // SHA-256 of the certificate, "AB:CD:..."
  std::vector<std::string> names;  // its DNS names and IP addresses
  std::string expires;             // "2029-03-22 10:04:05 UTC"
  bool made = false;               // made just now
};

// The names a new certificate covers: localhost, the host's short and
// fully qualified names, the loopback addresses and the host's own
// addresses, without repeats.
std::vector<std::string> localCertificateNames();

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed ECDSA P-256 certificate for the names (IP addresses are
// recognised as such), valid for `days` from now.
Result<PemPair> makeSelfSignedCertificate(const std::vector<std::string>& names, int days);

// Describes the first certificate of a PEM text.
Result<CertificateInfo> describeCertificate(const std::string& pem);

// certFile and keyFile in dir: made when either is missing (the key with
// mode 0600, dir with 0700 when it is made, a lone file of the old pair
// kept beside as "<name>.old"), then read and described.
Result<CertificateInfo> prepareCertificate(const std::string& dir);
