// Ledger legs seeded from other money records.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "database/gl.h"
#include "database/wallet.h"

namespace gl {

// The source of legs seeded here.
inline constexpr std::string_view kSourceVantuAPI = "vantu-api";

// A new leg for a currency-wallet movement, for the caller to complete with
// the code, amounts and the rest: portal and login of the movement, the
// account of its wallet, created now, source "vantu-api" and the key of the
// movement's transaction row as decimal text; everything else empty or zero.
inline database::GL NewWallTransGL(const database::WallTran& movement) {
  database::GL leg;
  leg.Portal = movement.Portal;
  leg.Login = movement.Login;
  leg.Account = movement.Wallet;
  leg.Created = std::chrono::system_clock::now();
  leg.Source = kSourceVantuAPI;
  leg.TransID = std::to_string(movement.Transaction);
  return leg;
}

}  // namespace gl
