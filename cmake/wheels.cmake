# Wheels of the Python package for Linux x86-64 (this build's module) and
# 64-bit Windows (the module cross-built with mingw-w64 in a sub-build), both
# in build/<preset>/wheels, and the package tests on the installed Linux wheel.
include(ExternalProject)

# Debian's interpreter, which has python3-setuptools and python3-wheel; a
# version manager's python3 on PATH may lack them.
set(CHACHA20_WHEEL_PYTHON /usr/bin/python3 CACHE FILEPATH
  "Python with setuptools and wheel, to build the wheels and the test venv")
set(wheel_dir "${CMAKE_BINARY_DIR}/wheels")

ExternalProject_Add(chacha20_windows_module
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${CMAKE_BINARY_DIR}/windows-module"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
    -DCMAKE_BUILD_TYPE=Release -DCHACHA20_BUILD_TESTS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
                --target chacha20_module chacha20poly1305_module
  BUILD_BYPRODUCTS "<BINARY_DIR>/_chacha20.cp38-win_amd64.pyd"
                   "<BINARY_DIR>/_chacha20poly1305.cp38-win_amd64.pyd"
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
ExternalProject_Get_Property(chacha20_windows_module BINARY_DIR)
set(windows_module "${BINARY_DIR}/_chacha20.cp38-win_amd64.pyd")
set(windows_aead_module "${BINARY_DIR}/_chacha20poly1305.cp38-win_amd64.pyd")

file(GLOB package_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/python/chacha20/*")
set(wheel_stamps "")
foreach(platform linux_x86_64 win_amd64)
  if(platform STREQUAL "win_amd64")
    set(module "${windows_module}")
    set(aead_module "${windows_aead_module}")
    set(module_targets chacha20_windows_module)
  else()
    set(module "$<TARGET_FILE:chacha20_module>")
    set(aead_module "$<TARGET_FILE:chacha20poly1305_module>")
    set(module_targets chacha20_module chacha20poly1305_module)
  endif()
  set(stamp "${CMAKE_BINARY_DIR}/wheel-stage/${platform}.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DPYTHON=${CHACHA20_WHEEL_PYTHON}"
            "-DSOURCE=${PROJECT_SOURCE_DIR}/python" "-DMODULE=${module}"
            "-DAEAD_MODULE=${aead_module}"
            "-DPLATFORM=${platform}" "-DVERSION=${PROJECT_VERSION}"
            "-DSTAGE=${CMAKE_BINARY_DIR}/wheel-stage/${platform}" "-DOUT=${wheel_dir}"
            -P "${PROJECT_SOURCE_DIR}/cmake/build_wheel.cmake"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${module_targets} "${module}" "${aead_module}" ${package_sources}
            "${PROJECT_SOURCE_DIR}/python/setup.py" "${PROJECT_SOURCE_DIR}/cmake/build_wheel.cmake"
    COMMENT "Wheel for ${platform}"
    VERBATIM)
  list(APPEND wheel_stamps "${stamp}")
endforeach()
add_custom_target(chacha20_wheels ALL
  COMMAND ${CMAKE_COMMAND} -E echo "chacha20 wheels: ${wheel_dir}"
  DEPENDS ${wheel_stamps}
  VERBATIM)

enable_testing()
set(package_tests "${PROJECT_SOURCE_DIR}/python/tests")
add_test(NAME wheel_contents
  COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/check_wheels.py"
          --version "${PROJECT_VERSION}" "${wheel_dir}")
add_test(NAME package_installed
  COMMAND "${CHACHA20_WHEEL_PYTHON}" "${package_tests}/run_installed.py"
          --wheel-dir "${wheel_dir}" --venv "${CMAKE_BINARY_DIR}/package-venv"
          --vectors "${PROJECT_SOURCE_DIR}/tests/vectors/chacha20.json"
          --aead-vectors "${PROJECT_SOURCE_DIR}/tests/vectors/aead.json")
# The package, its tests and its benchmarks, typed strictly, for the oldest
# Python the package supports.
add_test(NAME package_types
  COMMAND ${CMAKE_COMMAND} -E env "MYPYPATH=${PROJECT_SOURCE_DIR}/python"
          "${CHACHA20_WHEEL_PYTHON}" -m mypy --strict --python-version 3.8
          --cache-dir "${CMAKE_BINARY_DIR}/mypy-cache"
          "${PROJECT_SOURCE_DIR}/python/chacha20" "${package_tests}"
          "${PROJECT_SOURCE_DIR}/bench/python_bench.py"
          "${PROJECT_SOURCE_DIR}/bench/python_aead_bench.py")
set_tests_properties(wheel_contents package_installed package_types PROPERTIES LABELS wheel)
