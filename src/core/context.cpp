/*
 * Provides one default runtime record, built on first use and then shared.
 */
#include "core/context.h"

namespace core {

const Runtime& DefaultRuntime() {
  static const Runtime runtime;
  return runtime;
}

}  // namespace core
