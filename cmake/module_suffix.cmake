# The file name suffix CPython 3.8 gives an extension module on the target:
# ".cp38-win_amd64.pyd" on 64-bit Windows, ".cpython-38-<multiarch>.so" on
# Linux and other Unix systems, ".cpython-38-darwin.so" on macOS.
if(WIN32)
  set(_suffix ".cp38-win_amd64.pyd")
elseif(APPLE)
  set(_suffix ".cpython-38-darwin.so")
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
    OUTPUT_VARIABLE _multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _multiarch)
    string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}-${CMAKE_SYSTEM_NAME}-gnu" _multiarch)
  endif()
  set(_suffix ".cpython-38-${_multiarch}.so")
endif()
set(CHACHA20_MODULE_SUFFIX "${_suffix}" CACHE STRING
  "File name suffix of the module, after \"_chacha20\"")
