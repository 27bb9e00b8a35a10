# 32-bit Windows: the module as phaser_filter.dll, the stand-in host as qrx32.dll,
# tests and tools as Windows programs (run under wine when cross-built).

# The module imports the host operations by name from qrx32.dll through an import
# library made from our own definition file. It exports nothing and carries its GCC
# support code inside, so that it needs no DLL but the C runtime's and the system's.
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${CMAKE_C_COMPILER_TARGET}-dlltool dlltool REQUIRED)
endif()
set(qrx32_def ${PROJECT_SOURCE_DIR}/host/qrx32.def)
set(qrx32_imports ${CMAKE_BINARY_DIR}/lib/libqrx32_operations.a)
add_custom_command(OUTPUT ${qrx32_imports}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${CMAKE_DLLTOOL} --input-def ${qrx32_def} --dllname qrx32.dll --output-lib ${qrx32_imports}
  DEPENDS ${qrx32_def}
  COMMENT "Making the import library of the host operations"
  VERBATIM)
add_custom_target(qrx32_operations DEPENDS ${qrx32_imports})
add_dependencies(phaser_filter qrx32_operations)
target_link_libraries(phaser_filter PRIVATE ${qrx32_imports})
set(no_exports_script ${PROJECT_SOURCE_DIR}/frame/exports_pe.ld)
target_link_options(phaser_filter PRIVATE -static-libgcc -Wl,--exclude-all-symbols -Wl,-T,${no_exports_script})
set_property(TARGET phaser_filter APPEND PROPERTY LINK_DEPENDS ${no_exports_script})

# The stand-in host is the library file the module names.
set_target_properties(qrx32 PROPERTIES PREFIX "" OUTPUT_NAME qrx32)

# The host side (qrx32.dll, tests, tools) shares one C++ runtime, so that exceptions
# thrown in qrx32.dll unwind through the programs' frames; its DLLs go beside them.
foreach(runtime_dll libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_dll}
                  OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${runtime_path}" AND EXISTS "${runtime_path}")
    file(COPY ${runtime_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endif()
endforeach()

# Test programs are listed when CTest runs, not at build time: no wine during builds.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
