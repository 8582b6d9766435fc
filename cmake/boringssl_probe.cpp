// Compiled with the include path of every target that links BoringSSL.
#include <openssl/ssl.h>
#ifndef OPENSSL_IS_BORINGSSL
#error "OpenSSL 3 headers come before BoringSSL's on this target's include path"
#endif
