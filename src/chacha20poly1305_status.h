/* The status that the _chacha20poly1305 module's two interfaces, the AEAD
 * (chacha20poly1305.h) and the secretstream (secretstream.h), add to those
 * of chacha20.h, which they include through this header. */
#ifndef CHACHA20POLY1305_STATUS_H
#define CHACHA20POLY1305_STATUS_H

#include "chacha20.h"

enum chacha20poly1305_status {
    CHACHA20_E_AUTHENTICATION = 12 /* authentication failed: the tag does not match */
};

#endif
