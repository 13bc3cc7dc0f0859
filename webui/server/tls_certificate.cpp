/*
 * Makes a self-signed certificate and key when a directory lacks either one, and reads back a
 * certificate's fingerprint, names and expiry. prepareCertificate drives the rest: it gathers this
 * host's names, has a fresh pair made for them, writes both files, then describes the certificate
 * file on disk, so a new pair and a kept one end on the same path. OpenSSL objects that outlive a
 * few lines sit in smart pointers, so an early return frees them, and library failures take their
 * text from OpenSSL's error queue.
 */
#include "server/tls_certificate.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/fsutil.hpp"
#include "base/text.hpp"

namespace {

// The free function is a template argument, so the deleter holds no state and each OpenSSL type
// gets its own pointer type.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// Takes the earliest queued error, usually the root cause, and empties the queue so that leftovers
// are not reported for a later, unrelated failure.
std::string sslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : "unknown error";
}

bool isIpAddress(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// The BIO keeps ownership of the memory behind data, so the text is copied out before the BIO is
// freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:FALSE". The certificate is
// passed as both issuer and subject because it signs itself.
bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, at the end of the list for -1, so ext is freed here whether or not
  // it succeeded.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string addressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    // Link-local addresses need a zone that a URL and a certificate
    // cannot carry.
    if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) return {};
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  // Still empty for an address family other than IPv4 and IPv6, which the caller drops as it does
  // the link-local case.
  return text;
}

}  // namespace

// The order matters: makeSelfSignedCertificate takes the second entry as the common name, which is
// the host's short name when that is known and differs from localhost.
std::vector<std::string> localCertificateNames() {
  std::vector<std::string> names{"localhost"};
  auto add = [&](const std::string& n) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  char host[256] = "";
  // The last byte is left out of the size so the name stays terminated even if it is cut short.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    const std::string full = host;
    // "bench-host.lab.example" adds "bench-host" and then the full name. Without a dot, find gives
    // npos, both calls pass the same text and the second is dropped as a repeat.
    add(full.substr(0, full.find('.')));
    add(full);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
      // Only the first result carries the canonical name, so the rest of the list is not walked.
      if (res != nullptr && res->ai_canonname != nullptr) add(res->ai_canonname);
      ::freeaddrinfo(res);
    }
  }
  add("127.0.0.1");
  add("::1");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface can be listed without an address, so the pointer is checked before
      // addressText reads the family through it.
      if (i->ifa_addr != nullptr && (i->ifa_flags & IFF_UP)) add(addressText(i->ifa_addr));
    }
    ::freeifaddrs(list);
  }
  return names;
}

Result<PemPair> makeSelfSignedCertificate(const std::vector<std::string>& names, int days) {
  auto fail = [](const char* step) { return Error{EINVAL, std::string("tls: making a certificate: ") + step + ": " + sslReason()}; };
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("key");
  CertPtr cert(X509_new());
  if (!cert) return fail("certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  // A random serial: a browser that saw an earlier certificate of this host
  // must not take the new one for it.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("serial");
  // With the top bit clear the serial is at most 127 bits, so its DER form needs no leading zero
  // byte and stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a client whose clock runs slightly behind does not see a
  // certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // {"localhost", "bench-host", ...} gives "bench-host"; a single name is used itself, and an
  // empty list gives "localhost".
  const std::string cn = names.size() > 1 ? names[1] : names.empty() ? "localhost" : names[0];
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // The subject is edited in place while the issuer receives a copy, so this must follow the
  // adding of the CN. Equal names mark the certificate as self-issued.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ',';
    san += (isIpAddress(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty() && !addExtension(cert.get(), NID_subject_alt_name, san)) return fail("names");
  // The "hash" key identifier is computed from the certificate's public key, so X509_set_pubkey
  // has to come first.
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return fail("extensions");
  }
  // The signature covers all the fields and extensions, so nothing in the certificate may change
  // after this.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("signing");
  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("writing");
  }
  return PemPair{bioText(certBio.get()), bioText(keyBio.get())};
}

Result<CertificateInfo> describeCertificate(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Error{EINVAL, "no PEM certificate: " + sslReason()};
  CertificateInfo info;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &mdLen);
  static const char hex[] = "0123456789ABCDEF";
  // Each byte gives two digits, high half first: 0xAB becomes "AB". The 32 bytes of SHA-256 with
  // 31 colons make 95 characters.
  for (unsigned int i = 0; i < mdLen; ++i) {
    if (i > 0) info.fingerprint += ':';
    info.fingerprint += hex[md[i] >> 4];
    info.fingerprint += hex[md[i] & 15];
  }
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      // ASN.1 strings carry their own length, so the name is built from pointer and length, not up
      // to a terminator.
      info.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "";
      const int len = ASN1_STRING_length(s);
      // The entry holds raw address bytes: 4 for IPv4, 16 for IPv6. Another length has no text
      // form here and is skipped.
      if (len == 4 || len == 16) {
        ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
        info.names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  // The common name stands in only when the certificate lists no DNS name or IP address.
  if (info.names.empty()) {
    char cn[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn) > 0) {
      info.names.emplace_back(cn);
    }
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) == 1) {
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    info.expires = text;
  }
  return info;
}

Result<CertificateInfo> prepareCertificate(const std::string& dir) {
  const std::string certFile = dir + "/cert.pem";
  const std::string keyFile = dir + "/key.pem";
  struct stat st;
  const bool haveCert = ::stat(certFile.c_str(), &st) == 0;
  const bool haveKey = ::stat(keyFile.c_str(), &st) == 0;
  bool made = false;
  // Either file missing means a new pair, since a key and a certificate are usable only together.
  // When both exist, neither is written.
  if (!haveCert || !haveKey) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error{errno, "tls: mkdir " + dir + ": " + errnoText(errno)};
    }
    // A lone half of a pair may be an operator's: it is kept, not lost.
    for (const auto& lone : {certFile, keyFile}) {
      if (::stat(lone.c_str(), &st) == 0 && ::rename(lone.c_str(), (lone + ".old").c_str()) != 0) {
        return Error{errno, "tls: rename " + lone + ": " + errnoText(errno)};
      }
    }
    // The certificate lasts as long as the strictest platforms accept for
    // one trusted by hand.
    auto pair = makeSelfSignedCertificate(localCertificateNames(), 825);
    if (!pair) return pair.error();
    // The key first: a certificate without its key would be taken for an
    // operator's pair on the next start.
    if (Error e = writeFileAtomic(keyFile, pair->key, 0600); failed(e)) return Error{e.code, "tls: " + e.message};
    if (Error e = writeFileAtomic(certFile, pair->cert, 0644); failed(e)) return Error{e.code, "tls: " + e.message};
    made = true;
  }
  // Read back from disk even when just made, so the description is of the file itself.
  auto pem = readFile(certFile);
  if (!pem) return Error{pem.error().code, "tls: " + pem.error().message};
  auto info = describeCertificate(*pem);
  if (!info) return Error{info.error().code, "tls: " + certFile + ": " + info.error().message};
  info->made = made;
  return info;
}
