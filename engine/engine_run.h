// The engine's main loop and its self-check.
#pragma once

#include "engine/engine_args.h"
#include "engine/engine_faults.h"

namespace kiveng {

// Speaks the line protocol on standard input and output until "quit" or the
// end of the input; returns the exit status.
int Eng_Run(const StartOptions &options, const Faults &faults);

// Runs a copy of this program on pipes, talks to it and checks its answers.
// Prints a short report; returns 0 when everything held.
int Eng_SelfCheck();

}  // namespace kiveng
