# Tests of the Windows module file itself. The host test is a Windows
# program (run under wine when cross-built); the file checks run on the
# build machine.

# A Windows host: loads the module by file name from its own directory, so it
# is built next to it, and links nothing of the library. The assembly
# trampoline checks the Win64 calling convention of every export.
add_executable(windows_host_test windows_host_test.cpp win64_checked_call.cpp)
add_dependencies(windows_host_test chacha20_module chacha20_vectors)
target_include_directories(windows_host_test PRIVATE "${PROJECT_SOURCE_DIR}/src"
                           "${CMAKE_CURRENT_BINARY_DIR}/generated" "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(windows_host_test PRIVATE chacha20_warnings GTest::gtest_main)
set_target_properties(windows_host_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
chacha20_register_gtest(windows_host_test)

# A fresh process whose first multi-block call must get the kernel that later
# calls get: a program of its own, so that nothing has loaded the module first.
add_executable(windows_first_call_test windows_first_call_test.cpp win64_call_on_stack.cpp)
add_dependencies(windows_first_call_test chacha20_module)
target_include_directories(windows_first_call_test PRIVATE "${PROJECT_SOURCE_DIR}/src"
                           "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(windows_first_call_test PRIVATE chacha20_warnings GTest::gtest_main)
set_target_properties(windows_first_call_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
chacha20_register_gtest(windows_first_call_test)

# The AEAD module's host test: vectors and the Win64 register check.
add_executable(windows_aead_host_test windows_aead_host_test.cpp win64_checked_call.cpp)
add_dependencies(windows_aead_host_test chacha20poly1305_module chacha20_vectors)
target_include_directories(windows_aead_host_test PRIVATE "${PROJECT_SOURCE_DIR}/src"
                           "${CMAKE_CURRENT_BINARY_DIR}/generated" "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(windows_aead_host_test PRIVATE chacha20_warnings GTest::gtest_main)
set_target_properties(windows_aead_host_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
chacha20_register_gtest(windows_aead_host_test)

# The file checks need a Python that has pefile (Debian's python3-pefile).
function(chacha20_has_pefile result candidate)
  execute_process(COMMAND "${candidate}" -c "import pefile"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(CHACHA20_PEFILE_PYTHON NAMES python3 VALIDATOR chacha20_has_pefile
             DOC "A Python 3 that can import pefile")
if(NOT CHACHA20_PEFILE_PYTHON)
  message(FATAL_ERROR "No python3 with pefile found: install python3-pefile")
endif()

# Machine, export directory, imports, no TLS, no start-up work.
add_test(NAME module_pe
  COMMAND "${CHACHA20_PEFILE_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/check_pe.py"
          --objdump "${CMAKE_OBJDUMP}" "$<TARGET_FILE:chacha20_module>"
          "$<TARGET_OBJECTS:chacha20_core>" "$<TARGET_OBJECTS:chacha20_module>"
  COMMAND_EXPAND_LISTS)

add_test(NAME aead_module_pe
  COMMAND "${CHACHA20_PEFILE_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/check_pe.py"
          --objdump "${CMAKE_OBJDUMP}" --dll-name "_chacha20poly1305.cp38-win_amd64.pyd"
          --exports "chacha20poly1305_open,chacha20poly1305_seal,xchacha20poly1305_open,xchacha20poly1305_seal,secretstream_xchacha20poly1305_init_pull,secretstream_xchacha20poly1305_init_push,secretstream_xchacha20poly1305_pull,secretstream_xchacha20poly1305_push,secretstream_xchacha20poly1305_rekey,secretstream_xchacha20poly1305_wipe"
          "$<TARGET_FILE:chacha20poly1305_module>" "$<TARGET_OBJECTS:chacha20_core>"
          "$<TARGET_OBJECTS:chacha20poly1305_core>" "$<TARGET_OBJECTS:chacha20poly1305_module>"
  COMMAND_EXPAND_LISTS)

# Two more clean builds at other paths give the very same bytes.
foreach(pair module=chacha20_module aead_module=chacha20poly1305_module)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 target)
  add_test(NAME ${name}_reproducible
    COMMAND "${CHACHA20_PEFILE_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/check_reproducible.py"
            --cmake "${CMAKE_COMMAND}" --generator "${CMAKE_GENERATOR}"
            --source "${PROJECT_SOURCE_DIR}" --work "${CMAKE_CURRENT_BINARY_DIR}/reproducible/${name}"
            --target ${target} "$<TARGET_FILE:${target}>" --
            "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}" "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
            "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
endforeach()
set_tests_properties(module_pe aead_module_pe module_reproducible aead_module_reproducible
  PROPERTIES LABELS module-file)

# The launcher's decisions (a failed warm-up tried again, a program never
# started named, a failure of wine's exit handlers after a full pass), against
# a stand-in wine. A native program: the build machine's Python, not the
# Python3::Interpreter target, which CMake would run under the emulator (wine
# drops a native program's exit status, so the test could never fail).
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine-run.sh")
  add_test(NAME wine_launcher
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/check_wine_run.py"
            "${PROJECT_SOURCE_DIR}/cmake/wine-run.sh")

  # A Windows program that fails, through the launcher: if the launcher lost
  # its failure, the suite would fail here.
  add_executable(windows_must_fail windows_must_fail.cpp)
  target_link_libraries(windows_must_fail PRIVATE chacha20_warnings GTest::gtest_main)
  chacha20_register_gtest(windows_must_fail)
  set_tests_properties(windows_must_fail PROPERTIES WILL_FAIL TRUE)

  # The build machine's checks above run natively, and the must-fail test is
  # marked so, as this directory's generated CTest file says.
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
  add_test(NAME ctest_file
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/check_ctest_file.py"
            "${CMAKE_CURRENT_BINARY_DIR}/CTestTestfile.cmake" "${emulator}"
            --native wine_launcher module_pe module_reproducible stack_wipe_frames ctest_file
            --will-fail windows_must_fail)
endif()
