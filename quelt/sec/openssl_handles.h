// Owning pointers for the libcrypto objects the security library uses.
#ifndef QUELT_SEC_OPENSSL_HANDLES_H
#define QUELT_SEC_OPENSSL_HANDLES_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace quelt_sec {

// EVP_PKEY_free drops one reference, so the key itself lives until its last holder lets go. As
// with each deleter here, unique_ptr does not call it for null.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
// BIO_free releases a single BIO, not a chain linked behind it.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
// Big numbers are cleared when they go: they may hold private key parts.
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
// Numbers obtained with BN_CTX_get belong to the context and must not be put in a Bignum as well.
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
// Frees the builder only; an array made from it by OSSL_PARAM_BLD_to_param is separate and needs
// its own Params owner.
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree>;
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
using Params = std::unique_ptr<OSSL_PARAM, ParamsFree>;

}  // namespace quelt_sec

#endif
