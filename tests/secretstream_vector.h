// A stream that libsodium's crypto_secretstream_xchacha20poly1305_push wrote
// (libsodium 1.0.18, its own random header): three messages, the second
// with ad and a REKEY tag, the last FINAL. For the builds that have no
// libsodium to ask live: cross builds and the Windows host.
#pragma once

#include <cstdint>

struct SecretstreamMessage {
    const char *plaintext, *ad;
    uint8_t tag;
    const char *pushed;
};

inline constexpr char secretstream_vector_key[] =
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
inline constexpr char secretstream_vector_header[] =
    "caefb9799862e90ed9b45030a08761f86e851c87ee85cac3";
inline constexpr SecretstreamMessage secretstream_vector[] = {
    {"", "", 0, "6da5a92afaf856dc2400ab6064a216e6d2"},
    {"4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f6620273939", "6164", 2,
     "01500b3aa5e1e18a32fc8c613ecb64f764e13b9c84a72d9e1fc1b9c96fa10979fd9060082fe4fbe8eab2e8ff8b"
     "27a0d8438ed9808945999cda"},
    {"4966204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f72207468652066757"
     "47572652c2073756e73637265656e20776f756c642062652069742e",
     "", 3,
     "3ffa3ccb20424cefe3196a42b4c0790c4da7edafe9473b1e5c5e6881f7f38a803da69da976c7c862fab04e3254"
     "041e0abb1a887d533553c22b628ce7d2646a645b6038fcff4ed725ff8ec2e02a4aa04ab5d7a8024b0842ae88"},
};
