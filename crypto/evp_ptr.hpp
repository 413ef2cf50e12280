#pragma once

#include <openssl/evp.h>

namespace tessary::crypto::detail {

// Freeing a context cleanses the algorithm state it holds (hash state, key schedule).
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

}  // namespace tessary::crypto::detail
