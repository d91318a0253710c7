/* Compiled as C once for each public header, that header alone
 * (CHACHA20_PUBLIC_HEADER): each stands on its own, and brings the statuses
 * its interface returns, those of the AEAD module
 * (CHACHA20_AEAD_MODULE_HEADER) included. */
#include CHACHA20_PUBLIC_HEADER

#if CHACHA20_AEAD_MODULE_HEADER
int chacha20_header_alone_check(void) { return (int)CHACHA20_E_AUTHENTICATION != (int)CHACHA20_OK; }
#else
int chacha20_header_alone_check(void) { return CHACHA20_E_NULL_ARG != CHACHA20_OK; }
#endif
