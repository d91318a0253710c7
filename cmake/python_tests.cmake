# The Python package's tests on the source tree, with this build's module
# files (label python: `cmake --workflow --preset python`), and the type check
# that the wheel tests run too.

# Debian's interpreter, which has python3-mypy; a version manager's python3
# on PATH may lack it.
set(CHACHA20_PYTHON /usr/bin/python3 CACHE FILEPATH
  "Python that runs the package's tests on the source tree, and mypy")

# The package, its tests, its benchmarks and the build backend, typed
# strictly, for the oldest Python the package supports.
function(chacha20_package_types_test python)
  add_test(NAME package_types
    COMMAND ${CMAKE_COMMAND} -E env
            "MYPYPATH=${PROJECT_SOURCE_DIR}/python:${PROJECT_SOURCE_DIR}/cmake"
            "${python}" -m mypy --strict --python-version 3.8
            --cache-dir "${CMAKE_BINARY_DIR}/mypy-cache"
            "${PROJECT_SOURCE_DIR}/python/chacha20" "${PROJECT_SOURCE_DIR}/python/tests"
            "${PROJECT_SOURCE_DIR}/bench/python_bench.py"
            "${PROJECT_SOURCE_DIR}/bench/python_aead_bench.py"
            "${PROJECT_SOURCE_DIR}/bench/python_files_bench.py"
            "${PROJECT_SOURCE_DIR}/bench/python_calls_bench.py"
            "${PROJECT_SOURCE_DIR}/bench/python_binding_bench.py"
            "${PROJECT_SOURCE_DIR}/bench/python_pull_bench.py"
            "${PROJECT_SOURCE_DIR}/backend")
endfunction()

if(CHACHA20_PYTHON_TESTS AND NOT CMAKE_CROSSCOMPILING)
  enable_testing()
  # The package from python/, each module file from this build. The command's
  # tests start `python -m chacha20` in a folder of their own: PYTHONPATH
  # gives that process the same package. Nothing is written into the tree.
  add_test(NAME package_source
    COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${PROJECT_SOURCE_DIR}/python"
            "CHACHA20_MODULE=$<TARGET_FILE:chacha20_module>"
            "CHACHA20POLY1305_MODULE=$<TARGET_FILE:chacha20poly1305_module>"
            PYTHONDONTWRITEBYTECODE=1
            "${CHACHA20_PYTHON}" -m unittest discover -v -s "${PROJECT_SOURCE_DIR}/python/tests")
  chacha20_package_types_test("${CHACHA20_PYTHON}")
  set_tests_properties(package_source package_types PROPERTIES LABELS python)
endif()
