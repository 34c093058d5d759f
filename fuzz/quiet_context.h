#pragma once
// The context every fuzz target hands to the code it drives: a logger whose
// lines go nowhere, so a run prints only what the fuzzer finds.
#include <fcntl.h>

#include "clog/clog.h"
#include "core/context.h"

inline const core::Context& QuietContext() {
  static const core::Context ctx = [] {
    clog::SetOutputFdForTest(open("/dev/null", O_WRONLY | O_CLOEXEC));
    core::Context c;
    c.logger = clog::NewLogger("fuzz");
    return c;
  }();
  return ctx;
}
