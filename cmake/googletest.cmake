# GoogleTest for the tests. A native build uses the installed package; a cross
# build (32-bit Linux, Windows) compiles it from Debian's sources for its target.
if(CMAKE_CROSSCOMPILING)
  set(phaser_gtest_default /usr/src/googletest)
else()
  set(phaser_gtest_default "")
endif()
set(PHASER_GTEST_SOURCE_DIR "${phaser_gtest_default}" CACHE PATH
    "GoogleTest sources to build with the tests; empty: use the installed package")

if(PHASER_GTEST_SOURCE_DIR)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PHASER_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    # Its sources are not ours to warn about; being the tests' own code, they are
    # compiled as the tests' code is (unoptimised in the presets and 32-bit builds).
    target_compile_options(${lib} PRIVATE -w ${PHASER_TEST_CODE_OPTIONS})
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
