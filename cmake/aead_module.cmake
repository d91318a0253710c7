# The AEAD module _chacha20poly1305 (suffix as _chacha20's): ChaCha20-Poly1305
# and XChaCha20-Poly1305, and libsodium's secretstream, on the same cipher
# objects, with its own exports and no initialiser.
add_library(chacha20poly1305_core OBJECT
  src/aead/aead_construction.cpp
  src/aead/aead_one_pass_avx512.cpp
  src/aead/chacha20poly1305.cpp
  src/poly1305/poly1305_scalar.cpp
  src/poly1305/poly1305_dispatch.cpp
  src/poly1305/poly1305_run.cpp
  src/poly1305/poly1305_limbs26.cpp
  src/poly1305/poly1305_avx2.cpp
  src/poly1305/poly1305_lanes.cpp
  src/poly1305/poly1305_ifma.cpp
  src/secretstream/secretstream.cpp
  src/secretstream/secretstream_construction.cpp)
target_include_directories(chacha20poly1305_core PRIVATE src
  INTERFACE src/poly1305 src/aead src/secretstream)
target_link_libraries(chacha20poly1305_core PUBLIC chacha20_core PRIVATE chacha20_warnings)
target_compile_options(chacha20poly1305_core PRIVATE
  -Wconversion -Wsign-conversion -fno-exceptions -fno-rtti ${_no_build_paths})
if(CHACHA20_AVX512_SIMDE)
  # The IFMA Poly1305 through SIMDe too, as the cipher's AVX-512 kernels.
  target_include_directories(chacha20poly1305_core SYSTEM PRIVATE "${CHACHA20_SIMDE_INCLUDE_DIR}")
  target_compile_options(chacha20poly1305_core PRIVATE -Wno-psabi)
  # The one-pass kernels through SIMDe are long (every vector step a loop of
  # lanes, in 22 kernels), and the check's two SIMDe builds wait for them:
  # without debug information and at -O1 they compile in a quarter of the
  # time. These builds test the kernels' logic, not the code the processor
  # runs, which a lower optimisation level leaves as it is.
  set_source_files_properties(src/aead/aead_one_pass_avx512.cpp PROPERTIES COMPILE_OPTIONS "-g0;-O1")
endif()
if(CHACHA20_BENCH_AVX2_POLY1305)
  target_compile_definitions(chacha20poly1305_core PRIVATE CHACHA20_BENCH_AVX2_POLY1305=1)
endif()
if(MINGW)
  # As for the cipher kernels: no aligned moves of spilled AVX registers.
  target_compile_options(chacha20poly1305_core PRIVATE -Wa,-muse-unaligned-vector-move)
endif()
set_target_properties(chacha20poly1305_core PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(chacha20poly1305_module MODULE
  $<TARGET_OBJECTS:chacha20_core> $<TARGET_OBJECTS:chacha20poly1305_core>)
chacha20_module_file(chacha20poly1305_module _chacha20poly1305
                     "${CMAKE_CURRENT_SOURCE_DIR}/cmake/aead_exports.map"
                     "${CMAKE_CURRENT_SOURCE_DIR}/cmake/chacha20poly1305.def")
install(TARGETS chacha20poly1305_module LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES src/chacha20poly1305.h src/chacha20poly1305_status.h src/secretstream.h
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
list(APPEND CHACHA20_PACKAGE_MODULES chacha20poly1305_module)
