// Runs a function on a stack of the caller's memory, on the calling thread:
// mingw-w64's threads cannot be given a stack, and a test that searches what
// a call left on its stack needs to own that stack.
#pragma once

// Calls function(argument) with the stack pointer just below `top` (rounded
// down to 16 bytes, then the callee's 32 bytes of shadow space), and returns
// its result once the original stack is back. The function must not unwind
// (no exception, no longjmp) out of the call. Defined in assembly.
extern "C" void *win64_call_on_stack(void *(*function)(void *), void *argument, void *top);
