// The argument brief written straight into a text being built, for the transcript's
// tool-call lines: what a call of the module's own _brief_args would return, with no
// text of its own made.
#pragma once

#include "binding/text_builder.hpp"

namespace smz {

// Adds the brief of the exact dict `args` to `out`, as _brief_args(args) makes it:
// its steps, its calls into the values and, on failure, its traceback entry and its
// locals kept with it. False with the exception set on failure.
bool add_brief(TextBuilder& out, PyObject* args);

}  // namespace smz
