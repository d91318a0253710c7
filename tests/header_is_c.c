/* Compiled as C only: the public headers must serve C hosts as they are. */
#include "chacha20.h"
#include "chacha20poly1305.h"

int chacha20_header_c_check(void) {
    chacha20_state *state = 0;
    return chacha20_init(&state, 0, 0, 0, 0) == CHACHA20_E_NULL_ARG;
}

int chacha20_secretstream_header_c_check(void) {
    secretstream_state state;
    return sizeof state == SECRETSTREAM_STATEBYTES &&
           secretstream_xchacha20poly1305_wipe(0) == CHACHA20_E_NULL_ARG;
}
