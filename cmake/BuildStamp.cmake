# The build stamp: version, commit and build date, fixed at configure time.
set(KELVORAN_VERSION "develop" CACHE STRING "Release version; develop for every other build")
execute_process(COMMAND git rev-parse --short=12 HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE KELVORAN_GIT_COMMIT
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0)
  set(KELVORAN_GIT_COMMIT "")
endif()
string(TIMESTAMP KELVORAN_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${CMAKE_SOURCE_DIR}/native/src/info/build_stamp.cpp.in
               ${CMAKE_BINARY_DIR}/generated/build_stamp.cpp @ONLY)
