// SHA-256 digests, fed piece by piece.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrix::updates {

// A running SHA-256 digest: add() the data in any number of pieces, then
// hex() once for the digest as 64 lower-case hexadecimal digits. Made by
// create(), which fails only when the crypto library is missing or cannot
// set one up.
class Sha256 {
 public:
  static tovrix::Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Status add(std::string_view data);
  tovrix::Result<std::string> hex();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovrix::updates
