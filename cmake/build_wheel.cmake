# Builds one wheel: the package sources, _version.py and one platform's two
# module files (the cipher's and the AEAD's) are staged in STAGE, then Debian's setuptools and wheel build it offline into
# OUT. Run as a script:
#   cmake -DPYTHON=... -DSOURCE=<repo>/python -DMODULE=... -DAEAD_MODULE=...
#         -DPLATFORM=linux_x86_64
#         -DVERSION=1.0 -DSTAGE=... -DOUT=... -P build_wheel.cmake
foreach(var PYTHON SOURCE MODULE AEAD_MODULE PLATFORM VERSION STAGE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_wheel.cmake: ${var} not given")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/chacha20/native-libs" "${OUT}")
file(GLOB package_files "${SOURCE}/chacha20/*.py" "${SOURCE}/chacha20/py.typed")
file(COPY ${package_files} DESTINATION "${STAGE}/chacha20")
# Not beside the package's modules: there an import system could take the
# file, named like an extension module, for one.
file(COPY "${MODULE}" "${AEAD_MODULE}" DESTINATION "${STAGE}/chacha20/native-libs")
file(COPY "${SOURCE}/setup.py" DESTINATION "${STAGE}")
file(WRITE "${STAGE}/chacha20/_version.py"
  "# Written by the build from project(chacha20 VERSION ...).\n__version__ = \"${VERSION}\"\n")

file(GLOB old_wheels "${OUT}/*-py3-none-${PLATFORM}.whl")
if(old_wheels)
  file(REMOVE ${old_wheels})
endif()
# No network and no build isolation: setup.py imports the setuptools and
# wheel that PYTHON has.
execute_process(
  COMMAND "${PYTHON}" setup.py -q bdist_wheel --plat-name "${PLATFORM}"
          --bdist-dir "${STAGE}/bdist" --dist-dir "${OUT}"
  WORKING_DIRECTORY "${STAGE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(GLOB wheel "${OUT}/*-py3-none-${PLATFORM}.whl")
if(NOT result EQUAL 0 OR NOT wheel)
  message(FATAL_ERROR "build_wheel.cmake: setup.py bdist_wheel failed (${result}):\n${output}")
endif()
message(STATUS "wheel: ${wheel}")
