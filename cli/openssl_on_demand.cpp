// The program's OpenSSL entry points, loaded on first use. Only the wake
// stream's secure WebSocket calls OpenSSL, yet a linked libssl and libcrypto
// (shared or static) cost every start several hundred kilobytes of relocated
// tables and a processor probe. Linked into the program only, which then
// links no OpenSSL at all (a function missing here fails the link); the
// libraries and tests keep calling OpenSSL itself. libcurl, when it is
// loaded, shares the same libssl.
//
// When libssl cannot be loaded every call fails the way OpenSSL reports a
// failure (no context, no connection, no data), and leaves one error for
// ERR_get_error, so that no caller takes the failure for success.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "cli/on_demand_library.hpp"

namespace {

constexpr char kSoname[] = "libssl.so.3";
constexpr char kLabel[] = "libssl";

// Looks `name` up in libssl and the libcrypto it depends on.
template <class F>
F resolve(const char* name) {
  return qm::cli::resolve_in<F>(qm::cli::on_demand_library<kSoname, kLabel>(), name);
}

// Set by a call that could not reach libssl; the thread's next ERR_get_error
// reports it, as OpenSSL's own error queue would.
thread_local bool t_unavailable = false;
const unsigned long kUnavailableError = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR);

}  // namespace

// Each entry point looks its function up once; `fail` is its result when the
// function cannot be had.
#define QM_SSL_FN(ret, name, params, args, fail)              \
  ret name params {                                           \
    static const auto fn = resolve<decltype(&::name)>(#name); \
    if (fn != nullptr) return fn args;                        \
    t_unavailable = true;                                     \
    return fail;                                              \
  }
#define QM_SSL_VOID_FN(name, params, args)                    \
  void name params {                                          \
    static const auto fn = resolve<decltype(&::name)>(#name); \
    if (fn != nullptr) {                                      \
      fn args;                                                \
    } else {                                                  \
      t_unavailable = true;                                   \
    }                                                         \
  }

extern "C" {

// Contexts and connections.
QM_SSL_FN(const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
QM_SSL_FN(const SSL_METHOD*, TLS_server_method, (void), (), nullptr)
QM_SSL_FN(const SSL_METHOD*, TLS_method, (void), (), nullptr)
QM_SSL_FN(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method), nullptr)
QM_SSL_VOID_FN(SSL_CTX_free, (SSL_CTX * ctx), (ctx))
QM_SSL_FN(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)
QM_SSL_FN(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op), 0)
QM_SSL_FN(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx), 0)
QM_SSL_VOID_FN(SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
QM_SSL_FN(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx), nullptr)
QM_SSL_FN(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx), nullptr)
QM_SSL_VOID_FN(SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
QM_SSL_FN(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx), nullptr)
QM_SSL_FN(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data), 0)

QM_SSL_FN(SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)
QM_SSL_VOID_FN(SSL_free, (SSL * ssl), (ssl))
QM_SSL_FN(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg), 0)
QM_SSL_VOID_FN(SSL_set_bio, (SSL * ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))
QM_SSL_VOID_FN(SSL_set_verify, (SSL * ssl, int mode, SSL_verify_cb callback), (ssl, mode, callback))
QM_SSL_FN(int, SSL_get_verify_mode, (const SSL* ssl), (ssl), SSL_VERIFY_NONE)
QM_SSL_FN(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx), nullptr)
QM_SSL_FN(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data), 0)
QM_SSL_FN(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), (), -1)
QM_SSL_FN(int, SSL_connect, (SSL * ssl), (ssl), -1)
QM_SSL_FN(int, SSL_accept, (SSL * ssl), (ssl), -1)
QM_SSL_FN(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num), -1)
QM_SSL_FN(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num), -1)
QM_SSL_FN(int, SSL_shutdown, (SSL * ssl), (ssl), -1)
QM_SSL_FN(int, SSL_get_shutdown, (const SSL* ssl), (ssl), 0)
QM_SSL_FN(int, SSL_get_error, (const SSL* ssl, int ret_code), (ssl, ret_code), SSL_ERROR_SSL)

// The memory pair between a connection and its socket.
QM_SSL_FN(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
          (bio1, writebuf1, bio2, writebuf2), 0)
QM_SSL_FN(int, BIO_free, (BIO * bio), (bio), 0)
QM_SSL_FN(long, BIO_ctrl, (BIO * bio, int cmd, long larg, void* parg), (bio, cmd, larg, parg), 0)
QM_SSL_FN(size_t, BIO_ctrl_pending, (BIO * bio), (bio), 0)
QM_SSL_FN(int, BIO_read, (BIO * bio, void* data, int dlen), (bio, data, dlen), -1)
QM_SSL_FN(int, BIO_write, (BIO * bio, const void* data, int dlen), (bio, data, dlen), -1)

// Certificate checks.
QM_SSL_FN(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx), nullptr)
QM_SSL_FN(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx), 0)
QM_SSL_FN(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx), nullptr)
QM_SSL_FN(int, X509_check_host, (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
          (x, chk, chklen, flags, peername), 0)
QM_SSL_FN(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags), 0)

// Errors and memory.
unsigned long ERR_get_error(void) {
  static const auto fn = resolve<decltype(&::ERR_get_error)>("ERR_get_error");
  if (fn != nullptr) return fn();
  const bool unavailable = t_unavailable;
  t_unavailable = false;
  return unavailable ? kUnavailableError : 0;
}

void ERR_clear_error(void) {
  static const auto fn = resolve<decltype(&::ERR_clear_error)>("ERR_clear_error");
  t_unavailable = false;
  if (fn != nullptr) fn();
}

const char* ERR_reason_error_string(unsigned long e) {
  static const auto fn = resolve<decltype(&::ERR_reason_error_string)>("ERR_reason_error_string");
  if (fn != nullptr) return fn(e);
  return e == kUnavailableError ? "libssl could not be loaded" : nullptr;
}

// Memory OpenSSL handed out; nothing to free when it never loaded.
void CRYPTO_free(void* ptr, const char* file, int line) {
  static const auto fn = resolve<decltype(&::CRYPTO_free)>("CRYPTO_free");
  if (fn != nullptr) fn(ptr, file, line);
}

}  // extern "C"
