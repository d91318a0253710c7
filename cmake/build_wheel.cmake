# Builds one wheel from the module files that MODULES lists (one path a
# line) with setup.py and Debian's setuptools and wheel, offline, into OUT;
# setuptools' working files go to STAGE. The platform tag is read from the
# module files. Run as a script:
#   cmake -DPYTHON=... -DREADELF=... -DSOURCE=<repo> -DMODULES=<package-modules.txt>
#         -DRELEASE_DATE=YYYY-MM-DD -DSTAGE=... -DOUT=... -P build_wheel.cmake
foreach(var PYTHON READELF SOURCE MODULES RELEASE_DATE STAGE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_wheel.cmake: ${var} not given")
  endif()
endforeach()

file(STRINGS "${MODULES}" modules)
execute_process(
  COMMAND "${PYTHON}" "${SOURCE}/cmake/wheel_platform.py" --readelf "${READELF}" --explain
          ${modules}
  OUTPUT_VARIABLE platform OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build_wheel.cmake: no platform tag for ${modules}:\n${why}")
endif()
message(STATUS "${platform}, from\n${why}")

# Zip entries dated from the release date kept beside the version, so that
# two builds give the same bytes, from a checkout or from a source tarball.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND "${PYTHON}" -c
            "import calendar, sys, time; print(calendar.timegm(time.strptime(sys.argv[1], '%Y-%m-%d')))"
            "${RELEASE_DATE}"
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE why RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "build_wheel.cmake: RELEASE_DATE '${RELEASE_DATE}' is no YYYY-MM-DD:\n${why}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}" "${OUT}")
file(GLOB old_wheels "${OUT}/*-py3-none-${platform}.whl")
if(old_wheels)
  file(REMOVE ${old_wheels})
endif()
# No network and no build isolation: setup.py imports the setuptools and
# wheel that PYTHON has; nothing is written into the source tree.
execute_process(
  COMMAND "${PYTHON}" setup.py -q
          egg_info --egg-base "${STAGE}"
          build --build-base "${STAGE}/build"
          build_py --prebuilt-modules "${MODULES}"
          bdist_wheel --plat-name "${platform}" --bdist-dir "${STAGE}/bdist" --dist-dir "${OUT}"
  WORKING_DIRECTORY "${SOURCE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(GLOB wheel "${OUT}/*-py3-none-${platform}.whl")
if(NOT result EQUAL 0 OR NOT wheel)
  message(FATAL_ERROR "build_wheel.cmake: setup.py bdist_wheel failed (${result}):\n${output}")
endif()
message(STATUS "wheel: ${wheel}")
