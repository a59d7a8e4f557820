// The OpenSSL functions zarn-agent calls, defined in the executable and forwarded to the shared
// libcrypto, which the first call opens. Commands that never touch cryptography (version, list,
// logs) start without loading or relocating libcrypto: linked in, statically or not, its tables
// cost more at every start than the whole rest of the program. A process that also loads libcurl
// holds one libcrypto, the one libcurl's TLS uses.
//
// Only the executables link this in place of libcrypto; the tests and tools link libcrypto
// itself. An OpenSSL call added to the sources is an undefined symbol in the executable's link
// until it gets its line below.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// The shared libcrypto of OpenSSL 3. A build may name another file (the tests name one that
// does not exist).
#ifndef ZARN_LIBCRYPTO
#define ZARN_LIBCRYPTO "libcrypto.so.3"
#endif

namespace {

constexpr char kLibrary[] = ZARN_LIBCRYPTO;

// A command that needs cryptography cannot go on without it, and going on with failed calls
// would turn into misleading errors (a key that "does not decrypt"). So when libcrypto cannot
// be opened, or lacks a function, the process ends at once with one line that says why and exit
// code 1, without running destructors that other threads may still be using. Nothing has been
// signed, encrypted or sent with a failed call by then.
[[noreturn]] void Unavailable(const char* why) {
  std::fflush(stdout);
  std::fprintf(stderr, "zarn-agent: cannot use %s (OpenSSL 3 is required): %s\n", kLibrary, why);
  std::fflush(stderr);
  ::_exit(1);
}

// Opened once, never closed (libcurl's TLS shares it).
void* Library() {
  static void* const handle = [] {
    void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      Unavailable(why != nullptr ? why : "dlopen failed");
    }
    return h;
  }();
  return handle;
}

template <class Fn>
Fn Resolve(const char* name) {
  void* sym = ::dlsym(Library(), name);
  if (sym == nullptr) Unavailable((std::string("it has no ") + name).c_str());
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

// One OpenSSL function: its declaration in OpenSSL's headers must match, or this does not
// compile. Hidden, so that no shared library the process loads (libcurl's libssl, libcrypto
// itself) binds to it in place of libcrypto's own.
#define ZARN_FORWARD(ret, name, params, args)                        \
  extern "C" __attribute__((visibility("hidden"))) ret name params { \
    static const auto real = Resolve<decltype(&name)>(#name);        \
    return real args;                                                \
  }

ZARN_FORWARD(void, ERR_clear_error, (void), ())
ZARN_FORWARD(unsigned long, ERR_get_error, (void), ())
ZARN_FORWARD(const char*, ERR_reason_error_string, (unsigned long e), (e))

ZARN_FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))

ZARN_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
ZARN_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
ZARN_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
ZARN_FORWARD(int, EVP_Digest,
             (const void* data, size_t count, unsigned char* md, unsigned int* size,
              const EVP_MD* type, ENGINE* impl),
             (data, count, md, size, type, impl))
ZARN_FORWARD(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
             (ctx, type, impl))
ZARN_FORWARD(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
ZARN_FORWARD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
             (ctx, md, s))

ZARN_FORWARD(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
ZARN_FORWARD(const EVP_CIPHER*, EVP_aes_128_ctr, (void), ())
ZARN_FORWARD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
ZARN_FORWARD(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx), (ctx))
ZARN_FORWARD(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr),
             (ctx, type, arg, ptr))
ZARN_FORWARD(int, EVP_EncryptInit_ex,
             (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
              const unsigned char* key, const unsigned char* iv),
             (ctx, cipher, impl, key, iv))
ZARN_FORWARD(int, EVP_EncryptUpdate,
             (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in,
              int inl),
             (ctx, out, outl, in, inl))
ZARN_FORWARD(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
             (ctx, out, outl))
ZARN_FORWARD(int, EVP_DecryptInit_ex,
             (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl,
              const unsigned char* key, const unsigned char* iv),
             (ctx, cipher, impl, key, iv))
ZARN_FORWARD(int, EVP_DecryptUpdate,
             (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in,
              int inl),
             (ctx, out, outl, in, inl))
ZARN_FORWARD(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
             (ctx, outm, outl))

ZARN_FORWARD(int, EVP_PBE_scrypt,
             (const char* pass, size_t passlen, const unsigned char* salt, size_t saltlen,
              uint64_t N, uint64_t r, uint64_t p, uint64_t maxmem, unsigned char* key,
              size_t keylen),
             (pass, passlen, salt, saltlen, N, r, p, maxmem, key, keylen))

ZARN_FORWARD(EVP_PKEY*, EVP_PKEY_new_raw_public_key,
             (int type, ENGINE* e, const unsigned char* pub, size_t len), (type, e, pub, len))
ZARN_FORWARD(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
ZARN_FORWARD(int, EVP_DigestVerifyInit,
             (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
             (ctx, pctx, type, e, pkey))
ZARN_FORWARD(int, EVP_DigestVerify,
             (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen,
              const unsigned char* tbs, size_t tbslen),
             (ctx, sigret, siglen, tbs, tbslen))

// Wiping needs no library: explicit_bzero is the same guaranteed write, and freeing a secret
// must not load libcrypto into a command that never used it.
extern "C" __attribute__((visibility("hidden"))) void OPENSSL_cleanse(void* ptr, size_t len) {
  if (ptr != nullptr && len > 0) ::explicit_bzero(ptr, len);
}
