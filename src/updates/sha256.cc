/*
 * Computes a SHA-256 digest through the table of libcrypto functions that cryptoApi() loads on
 * first use. create() sets up a context inside State, add() feeds it, and hex() finishes it and
 * spells out the bytes. A libcrypto call that fails in any of the three comes back as a system
 * error carrying the library's own text.
 */
#include "updates/sha256.h"

#include "updates/network_libraries.h"

namespace tovrix::updates {

namespace {

// The crypto library's own text for its most recent failure.
Error cryptoError(const CryptoApi& crypto, const char* what) {
  char text[256];
  crypto.err_error_string_n(crypto.err_get_error(), text, sizeof text);
  return Error::system(std::string(what) + ": " + text);
}

}  // namespace

struct Sha256::State {
  explicit State(const CryptoApi& api) : crypto(api), ctx(api.md_ctx_new()) {}
  // Also runs when create() got no context: EVP_MD_CTX_free ignores null.
  ~State() { crypto.md_ctx_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const CryptoApi& crypto;
  EVP_MD_CTX* ctx;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, since unique_ptr needs that to delete it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

tovrix::Result<Sha256> Sha256::create() {
  TRY_ASSIGN(const CryptoApi* crypto, cryptoApi());
  auto state = std::make_unique<State>(*crypto);
  if (!state->ctx || crypto->digest_init_ex(state->ctx, crypto->sha256(), nullptr) != 1) {
    return cryptoError(*crypto, "sha256");
  }
  return Sha256(std::move(state));
}

Status Sha256::add(std::string_view data) {
  const CryptoApi& crypto = state_->crypto;
  if (crypto.digest_update(state_->ctx, data.data(), data.size()) != 1) return cryptoError(crypto, "sha256");
  return Status();
}

tovrix::Result<std::string> Sha256::hex() {
  const CryptoApi& crypto = state_->crypto;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (crypto.digest_final_ex(state_->ctx, digest, &len) != 1) return cryptoError(crypto, "sha256");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xba gives 'b' (11), then 'a' (10).
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace tovrix::updates
