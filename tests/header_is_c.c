/* Compiled as C only: the public header must serve C hosts as it is. */
#include "chacha20.h"

int chacha20_header_c_check(void) {
    chacha20_state *state = 0;
    return chacha20_init(&state, 0, 0, 0, 0) == CHACHA20_E_NULL_ARG;
}
