# The CPython extension module chacha20._extension (python/extension/), on
# the stable ABI of CPython 3.11: built where CHACHA20_PYTHON_INCLUDE_DIRS
# names the headers of a CPython 3.11 or later for the target (Python.h and
# the pyconfig.h it includes). It links the objects of both modules, whose
# exports it calls, and exports PyInit__extension alone. Its path goes to
# package-extension.txt, which is empty when it is not built.
set(CHACHA20_PYTHON_INCLUDE_DIRS "" CACHE STRING
  "Include folders of CPython 3.11+ headers for the target; empty: no extension module")
set(CHACHA20_EXTENSION_TARGET "")
if(CHACHA20_PYTHON_INCLUDE_DIRS AND NOT WIN32)
  # Not find_file: a cross toolchain's find root would move the folders.
  list(GET CHACHA20_PYTHON_INCLUDE_DIRS 0 headers)
  if(NOT EXISTS "${headers}/Python.h")
    message(FATAL_ERROR "no Python.h in ${headers} (CHACHA20_PYTHON_INCLUDE_DIRS)")
  endif()
  add_library(chacha20_extension MODULE
    python/extension/aead.cpp
    python/extension/arguments.cpp
    python/extension/cipher.cpp
    python/extension/module.cpp
    python/extension/positions.cpp
    python/extension/refusals.cpp
    python/extension/secretstream.cpp)
  target_include_directories(chacha20_extension SYSTEM PRIVATE ${CHACHA20_PYTHON_INCLUDE_DIRS})
  # Direct links to the object libraries bring their objects in: the modules'
  # own code, compiled once.
  target_link_libraries(chacha20_extension PRIVATE chacha20_core chacha20poly1305_core
                        chacha20_warnings)
  target_compile_options(chacha20_extension PRIVATE
    -Wconversion -Wsign-conversion -fno-exceptions -fno-rtti)
  set_target_properties(chacha20_extension PROPERTIES
    PREFIX ""
    OUTPUT_NAME _extension
    SUFFIX ".abi3.so"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # As the modules, but for the Python symbols, which stay undefined until
  # the interpreter loads the file (no libpython is linked).
  set(map "${PROJECT_SOURCE_DIR}/cmake/extension_exports.map")
  target_link_options(chacha20_extension PRIVATE "-Wl,--version-script=${map}"
    -Wl,--as-needed -Wl,-z,now -Wl,-z,relro -Wl,-z,noexecstack -static-libstdc++ -static-libgcc)
  set_property(TARGET chacha20_extension APPEND PROPERTY LINK_DEPENDS "${map}")
  # For the benchmark that chose it alone: another input length from which
  # the calls release the GIL (python/extension/native_call.h).
  set(CHACHA20_GIL_RELEASE_BYTES "" CACHE STRING "Benchmarks only: the GIL release threshold")
  if(CHACHA20_GIL_RELEASE_BYTES)
    target_compile_definitions(chacha20_extension PRIVATE
      "CHACHA20_GIL_RELEASE_BYTES=${CHACHA20_GIL_RELEASE_BYTES}")
  endif()
  set(CHACHA20_EXTENSION_TARGET chacha20_extension)
endif()
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/package-extension.txt"
     CONTENT "$<$<BOOL:${CHACHA20_EXTENSION_TARGET}>:$<TARGET_FILE:chacha20_extension>\n>")
