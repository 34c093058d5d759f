/*
 * Turns a context's optional caller into a reference that is valid without one.
 */
#include "systemusers/user.h"

#include "database/systemusers.h"

namespace systemusers {

const database::SystemUser& Get(const core::Context& ctx) {
  static const database::SystemUser kNobody;
  return ctx.user ? *ctx.user : kNobody;
}

}  // namespace systemusers
