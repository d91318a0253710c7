# Wheels of the Python package in build/<preset>/wheels: one for this build's
# module files, and one for each toolchain named in CHACHA20_WHEEL_CROSS
# (cmake/<name>.cmake), whose module files a sub-build makes. Each wheel's
# platform tag comes from its module files (cmake/wheel_platform.py). The
# tests check the wheels, build them again to compare, and install and test
# the package from them.
include(ExternalProject)

# Debian's interpreter, which has python3-setuptools and python3-wheel; a
# version manager's python3 on PATH may lack them.
set(CHACHA20_WHEEL_PYTHON /usr/bin/python3 CACHE FILEPATH
  "Python with setuptools and wheel, to build the wheels and the test venv")
set(CHACHA20_WHEEL_CROSS "" CACHE STRING
  "Toolchains in cmake/ (e.g. aarch64-linux-gnu;mingw-w64-x86_64) with a wheel each")
find_program(CHACHA20_READELF NAMES readelf REQUIRED)
set(wheel_dir "${CMAKE_BINARY_DIR}/wheels")

set(module_lists "${CMAKE_BINARY_DIR}/package-modules.txt")
set(extension_lists "${CMAKE_BINARY_DIR}/package-extension.txt")
set(module_targets chacha20_package_modules)
# The AArch64 extension is built against Debian's arm64 headers, unpacked
# with the arm64 Python that its tests run (scripts/arm64_python.sh).
set(CHACHA20_ARM64_PYTHON "${CMAKE_BINARY_DIR}/arm64-python" CACHE PATH
  "Where scripts/arm64_python.sh unpacks Debian's arm64 Python and headers (kept once there)")
set(arm64_root "${CHACHA20_ARM64_PYTHON}")
add_custom_command(OUTPUT "${arm64_root}/packages"
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/arm64_python.sh" "${arm64_root}"
  DEPENDS "${PROJECT_SOURCE_DIR}/scripts/arm64_python.sh"
  COMMENT "Debian's arm64 Python and its headers"
  VERBATIM)
add_custom_target(chacha20_arm64_python DEPENDS "${arm64_root}/packages")
foreach(toolchain IN LISTS CHACHA20_WHEEL_CROSS)
  set(tree "${CMAKE_BINARY_DIR}/modules-${toolchain}")
  set(headers "")
  set(depends "")
  if(toolchain STREQUAL "aarch64-linux-gnu")
    # Python.h, and the <aarch64-linux-gnu/python3.11/pyconfig.h> it includes.
    set(headers "${arm64_root}/usr/include/python3.11|${arm64_root}/usr/include")
    set(depends chacha20_arm64_python)
  endif()
  ExternalProject_Add(chacha20_modules_${toolchain}
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${tree}"
    CMAKE_GENERATOR Ninja
    LIST_SEPARATOR |
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${toolchain}.cmake"
      -DCMAKE_BUILD_TYPE=Release -DCHACHA20_BUILD_TESTS=OFF
      "-DCHACHA20_PYTHON_INCLUDE_DIRS=${headers}"
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target chacha20_package_modules
    BUILD_BYPRODUCTS "${tree}/package-modules.txt" "${tree}/package-extension.txt"
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    DEPENDS ${depends})
  list(APPEND module_lists "${tree}/package-modules.txt")
  list(APPEND extension_lists "${tree}/package-extension.txt")
  list(APPEND module_targets chacha20_modules_${toolchain})
endforeach()

# Each wheel is written at every build, after its native files: they are
# built by custom targets and sub-builds, on which a file-level dependency
# cannot be had, and the writer takes a second.
set(wheel_targets "")
foreach(list extension target IN ZIP_LISTS module_lists extension_lists module_targets)
  add_custom_target(${target}_wheel
    COMMAND ${CMAKE_COMMAND} "-DPYTHON=${CHACHA20_WHEEL_PYTHON}" "-DREADELF=${CHACHA20_READELF}"
            "-DSOURCE=${PROJECT_SOURCE_DIR}" "-DMODULES=${list}" "-DEXTENSION_LIST=${extension}"
            "-DSTAGE=${CMAKE_BINARY_DIR}/wheel-stage/${target}" "-DOUT=${wheel_dir}"
            -P "${PROJECT_SOURCE_DIR}/cmake/build_wheel.cmake"
    DEPENDS ${target}
    COMMENT "Wheels of ${list}"
    VERBATIM)
  list(APPEND wheel_targets ${target}_wheel)
endforeach()
add_custom_target(chacha20_wheels ALL
  COMMAND ${CMAKE_COMMAND} -E echo "chacha20 wheels: ${wheel_dir}"
  DEPENDS ${wheel_targets}
  VERBATIM)

enable_testing()
set(package_tests "${PROJECT_SOURCE_DIR}/python/tests")
# A wheel per module list, and one more of each that has an extension beside
# (the host's where it is built, the AArch64 one).
list(LENGTH module_lists wheel_count)
if(CHACHA20_EXTENSION_TARGET)
  math(EXPR wheel_count "${wheel_count} + 1")
endif()
if("aarch64-linux-gnu" IN_LIST CHACHA20_WHEEL_CROSS)
  math(EXPR wheel_count "${wheel_count} + 1")
endif()
add_test(NAME wheel_contents
  COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/check_wheels.py"
          --version "${PROJECT_VERSION}" --count ${wheel_count} --readelf "${CHACHA20_READELF}"
          "${wheel_dir}")
add_test(NAME wheel_reproducible
  COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/check_wheels_reproducible.py"
          --cmake "${CMAKE_COMMAND}" --source "${PROJECT_SOURCE_DIR}"
          --work "${CMAKE_BINARY_DIR}/wheel-again" "${wheel_dir}" --
          "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
          "-DCHACHA20_WHEEL_CROSS=${CHACHA20_WHEEL_CROSS}"
          "-DCHACHA20_WHEEL_PYTHON=${CHACHA20_WHEEL_PYTHON}"
          "-DCHACHA20_PYTHON_INCLUDE_DIRS=${CHACHA20_PYTHON_INCLUDE_DIRS}"
          "-DCHACHA20_ARM64_PYTHON=${CHACHA20_ARM64_PYTHON}")
add_test(NAME package_installed
  COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/run_installed.py"
          --wheel-dir "${wheel_dir}" --venv "${CMAKE_BINARY_DIR}/package-venv" --portable-too
          --vectors "${PROJECT_SOURCE_DIR}/tests/vectors/chacha20.json"
          --aead-vectors "${PROJECT_SOURCE_DIR}/tests/vectors/aead.json")
# The same wheel under Debian's PyPy (pypy3, pypy3-venv), in a venv of its own:
# the ctypes path that has no C API to make results with.
set(CHACHA20_PYPY pypy3 CACHE STRING "PyPy, for the package's tests under it")
add_test(NAME package_installed_pypy
  COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/run_installed.py"
          --wheel-dir "${wheel_dir}" --venv "${CMAKE_BINARY_DIR}/package-pypy-venv"
          --python "${CHACHA20_PYPY}"
          --vectors "${PROJECT_SOURCE_DIR}/tests/vectors/chacha20.json"
          --aead-vectors "${PROJECT_SOURCE_DIR}/tests/vectors/aead.json")
set_tests_properties(package_installed_pypy PROPERTIES SKIP_RETURN_CODE 77)
chacha20_package_types_test("${CHACHA20_WHEEL_PYTHON}") # cmake/python_tests.cmake
# The kept release date against the commit that set the version; skipped
# without git history.
find_program(CHACHA20_GIT NAMES git)
add_test(NAME wheel_release_date
  COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/check_release_date.py"
          --source "${PROJECT_SOURCE_DIR}" --date "${CHACHA20_RELEASE_DATE}"
          "--git=$<$<BOOL:${CHACHA20_GIT}>:${CHACHA20_GIT}>")
set_tests_properties(wheel_release_date PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(wheel_contents wheel_reproducible wheel_release_date package_installed
  package_installed_pypy package_types PROPERTIES LABELS wheel)
# The tag tool on small modules built by the test, whose needs are known:
# x86-64 glibc's symbol versions.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_test(NAME wheel_platform_tool
    COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/check_wheel_platform.py"
            --tool "${PROJECT_SOURCE_DIR}/cmake/wheel_platform.py"
            --cc "${CMAKE_C_COMPILER}" --cxx "${CMAKE_CXX_COMPILER}"
            --readelf "${CHACHA20_READELF}" --work "${CMAKE_BINARY_DIR}/wheel-platform-tool")
  set_tests_properties(wheel_platform_tool PROPERTIES LABELS wheel)
endif()
# The AArch64 wheel's package tests, with Debian's arm64 Python under qemu.
if("aarch64-linux-gnu" IN_LIST CHACHA20_WHEEL_CROSS
   AND NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_test(NAME arm64_python
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/arm64_python.sh" "${arm64_root}")
  add_test(NAME package_installed_aarch64
    COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/run_installed.py"
            --wheel-dir "${wheel_dir}" --venv "${CMAKE_BINARY_DIR}/package-aarch64"
            --vectors "${PROJECT_SOURCE_DIR}/tests/vectors/chacha20.json"
            --aead-vectors "${PROJECT_SOURCE_DIR}/tests/vectors/aead.json"
            --foreign aarch64 "${arm64_root}")
  set_tests_properties(arm64_python PROPERTIES FIXTURES_SETUP arm64_python LABELS wheel)
  set_tests_properties(package_installed_aarch64 PROPERTIES
    FIXTURES_REQUIRED arm64_python LABELS wheel)
endif()
