# Windows module files (_chacha20.cp38-win_amd64.pyd and the AEAD module).
# The flags are those of mingw-w64; another toolchain needs its own
# equivalents.
#
# - The module-definition file fixes the DLL name, the exports and their
#   ordinals, and nothing else is exported.
# - DllMain is the entry routine itself (-nostartfiles): the library has no
#   constructors, destructors or thread-local data, and mingw's DLL start-up
#   code would bring a TLS directory and an exit-handler table along.
# - Only static libraries besides the system's import libraries (-static):
#   the compiler's runtime is linked in where it is needed at all, so the
#   file imports only KERNEL32.dll and msvcrt.dll, which every Windows has.
# - No time stamp and no build path: two builds of one commit are equal.
# - Loaded anywhere in the 64-bit address space (dynamic base, high-entropy
#   ASLR) and with data never executable (NX): binutils' defaults today,
#   passed so that they do not depend on them; tests/check_pe.py checks them.
if(MINGW)
  set(_no_build_paths
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  target_compile_options(chacha20_core PRIVATE ${_no_build_paths})
  # Win64 keeps the stack 16-byte aligned only (GCC bug 54412): spills of
  # 32-byte AVX registers must not use aligned moves.
  target_compile_options(chacha20_core PRIVATE -Wa,-muse-unaligned-vector-move)
endif()

# target: a MODULE library; def: its module-definition file.
function(chacha20_windows_module target def)
  target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src/common/dll_main.cpp" "${def}")
  target_link_libraries(${target} PRIVATE chacha20_warnings)
  if(MINGW)
    target_compile_options(${target} PRIVATE ${_no_build_paths})
    target_link_options(${target} PRIVATE
      -nostartfiles -Wl,--entry=DllMain
      -static -static-libgcc -static-libstdc++
      -Wl,--disable-runtime-pseudo-reloc
      -Wl,--no-insert-timestamp -s
      -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
  endif()
endfunction()
