# Builds the release wheels of the module files that MODULES lists (one path a
# line), and of those with the extension module that EXTENSION_LIST names
# where it names one (the file is empty where none was built),
# with the project's own wheel writer (backend/chacha20_backend.py) and
# Debian's setuptools, offline, into OUT; setuptools' working files go to
# STAGE. The platform tags are read from the native files. Run as a script:
#   cmake -DPYTHON=... -DREADELF=... -DSOURCE=<repo> -DMODULES=<package-modules.txt>
#         -DEXTENSION_LIST=<package-extension.txt> -DSTAGE=... -DOUT=... -P build_wheel.cmake
foreach(var PYTHON READELF SOURCE MODULES EXTENSION_LIST STAGE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_wheel.cmake: ${var} not given")
  endif()
endforeach()

file(STRINGS "${EXTENSION_LIST}" extension)
if(extension)
  set(extension --extension "${extension}")
endif()
execute_process(
  COMMAND "${PYTHON}" "${SOURCE}/backend/chacha20_backend.py" --modules "${MODULES}" ${extension}
          --work "${STAGE}" --out "${OUT}" --readelf "${READELF}"
  WORKING_DIRECTORY "${SOURCE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build_wheel.cmake: the wheel writer failed (${result}):\n${output}")
endif()
message(STATUS "${output}")
