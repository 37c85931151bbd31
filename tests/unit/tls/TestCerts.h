// Test certificates made at test time (RSA 2048, SHA-256): a root CA, an
// intermediate CA, a server certificate issued by the intermediate, a client
// certificate issued by the root and a self-signed client certificate. They
// are written once per build folder and shared by every test process.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace testcerts {

// Only names: filling in a Paths neither creates the files nor checks that they exist.
struct Paths {
  std::string dir;
  std::string rootCert, rootKey;
  std::string chain;  // the intermediate CA, as a chain file
  std::string serverCert, serverKey, serverKeyEncrypted;
  std::string clientCert, clientKey;
  std::string selfCert, selfKey;
};

// A file that cannot be opened gives an empty string, not an error. The KeyText test also counts
// on the stream buffers here leaving key text in freed memory.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace detail {

inline EVP_PKEY* NewKey() { return EVP_RSA_gen(2048); }

// The value is in OpenSSL's configuration syntax. The context supplies the certificates that some
// values refer to: "hash" digests the subject's public key and "keyid" copies the issuer's key
// identifier. X509_add_ext stores a copy, so ext is freed here.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed.
inline X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, long serial,
                      const char* eku) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starts an hour in the past, so a small clock difference does not make a new certificate "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  // Has to come before the extensions, because the subject key identifier is a digest of this key.
  X509_set_pubkey(x, key);
  // Points into the certificate, so the entries added below change the subject in place and
  // nothing is freed.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rynweb tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Chain building looks for an issuer whose subject equals this name. A self-signed certificate
  // names itself.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  AddExt(x, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  // Copies the identifier from the issuer, which therefore needs its own subject key identifier
  // already.
  if (issuer) AddExt(x, signer, NID_authority_key_identifier, "keyid");
  if (eku) AddExt(x, signer, NID_ext_key_usage, eku);
  // Only the server certificate gets host names, which lets clients check it as localhost or
  // 127.0.0.1.
  if (!ca && eku && std::string(eku) == "serverAuth") AddExt(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // The signature covers everything set above, so it must be the last step; a later change would
  // make it invalid.
  X509_sign(x, issuer ? issuerKey : key, EVP_sha256());
  return x;
}

inline void WriteCert(const std::string& path, X509* x) {
  FILE* f = std::fopen(path.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
}

// Without a pass phrase the key is written in plain PEM; with one it is encrypted with
// AES-256-CBC.
inline void WriteKey(const std::string& path, EVP_PKEY* k, const char* pass = nullptr) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (pass)
    PEM_write_PrivateKey(f, k, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass),
                         static_cast<int>(std::strlen(pass)), nullptr, nullptr);
  else
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// Generate uses this for its temporary folder and Get for the final one, so the file names agree
// after the rename.
inline Paths PathsIn(const std::string& dir) {
  Paths p;
  p.dir = dir;
  p.rootCert = dir + "/root.pem";
  p.rootKey = dir + "/root.key";
  p.chain = dir + "/chain.pem";
  p.serverCert = dir + "/server.pem";
  p.serverKey = dir + "/server.key";
  p.serverKeyEncrypted = dir + "/server-encrypted.key";
  p.clientCert = dir + "/client.pem";
  p.clientKey = dir + "/client.key";
  p.selfCert = dir + "/self.pem";
  p.selfKey = dir + "/self.key";
  return p;
}

// Issuers are made before the certificates they sign, since MakeCert reads the issuer's name and
// key identifier and signs with its key.
inline void Generate(const std::string& dir) {
  Paths p = PathsIn(dir);
  EVP_PKEY* rootKey = NewKey();
  EVP_PKEY* interKey = NewKey();
  EVP_PKEY* serverKey = NewKey();
  EVP_PKEY* clientKey = NewKey();
  EVP_PKEY* selfKey = NewKey();
  X509* root = MakeCert("rynweb test root", rootKey, nullptr, nullptr, true, 1, nullptr);
  X509* inter = MakeCert("rynweb test intermediate", interKey, root, rootKey, true, 2, nullptr);
  X509* server = MakeCert("localhost", serverKey, inter, interKey, false, 3, "serverAuth");
  X509* client = MakeCert("rynweb test client", clientKey, root, rootKey, false, 4, "clientAuth");
  X509* self = MakeCert("rynweb self-signed client", selfKey, nullptr, nullptr, false, 5, "clientAuth");
  WriteCert(p.rootCert, root);
  WriteKey(p.rootKey, rootKey);
  // Holds the intermediate without the root, which the verifying side must already trust.
  WriteCert(p.chain, inter);
  WriteCert(p.serverCert, server);
  WriteKey(p.serverKey, serverKey);
  WriteKey(p.serverKeyEncrypted, serverKey, "secret");
  WriteCert(p.clientCert, client);
  WriteKey(p.clientKey, clientKey);
  WriteCert(p.selfCert, self);
  // Stays the last file written: Get takes its presence as the sign of a complete set.
  WriteKey(p.selfKey, selfKey);
  for (X509* x : {root, inter, server, client, self}) X509_free(x);
  for (EVP_PKEY* k : {rootKey, interKey, serverKey, clientKey, selfKey}) EVP_PKEY_free(k);
}

}  // namespace detail

// The certificates in <base>/tls-certs, made on first use. Several test
// processes may race here: each builds its own folder and renames it into
// place, and the losers use the winner's set.
inline const Paths& Get() {
  // Runs once per process, even when several threads call Get at the same time; later calls return
  // the same object.
  static Paths paths = [] {
    std::string base = TESTCERTS_DIR;
    std::string dir = base + "/tls-certs";
    struct stat st;
    if (stat((dir + "/self.key").c_str(), &st) != 0) {
      ::mkdir(base.c_str(), 0755);
      // The process id keeps concurrent builders apart. The folder lies beside the final one, so
      // the rename stays within one file system and shows the set complete or not at all.
      std::string tmp = dir + ".tmp" + std::to_string(getpid());
      ::mkdir(tmp.c_str(), 0700);
      detail::Generate(tmp);
      // Renaming onto a folder that already has files fails, so a process that comes second ends
      // here and deletes its own set.
      if (std::rename(tmp.c_str(), dir.c_str()) != 0) {
        std::string cmd = "rm -rf '" + tmp + "'";
        (void)std::system(cmd.c_str());
      }
    }
    return detail::PathsIn(dir);
  }();
  return paths;
}

// Trusts the test root for the whole process; call before the first TLS use.
inline void TrustTestRoot() { ::setenv("SSL_CERT_FILE", Get().rootCert.c_str(), 1); }

}  // namespace testcerts
