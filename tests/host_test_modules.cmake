# Files that the stand-in's loader must refuse, each with an error naming the file.

# A shared library that registers no interface.
add_library(host_empty_module MODULE host_empty_module.cpp)
set_target_properties(host_empty_module PROPERTIES PREFIX "")

# A shared object of the other word width. When the compiler cannot emit one, a
# relocatable object stands in: an ELF file that no loader accepts either.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(foreign_width -m32)
else()
  set(foreign_width -m64)
endif()
set(foreign_source ${CMAKE_CURRENT_SOURCE_DIR}/host_foreign_module.c)
set(foreign_module ${CMAKE_CURRENT_BINARY_DIR}/host_foreign_module.so)
execute_process(
  COMMAND ${CMAKE_C_COMPILER} ${foreign_width} -fPIC -shared -nostdlib ${foreign_source}
          -o ${CMAKE_CURRENT_BINARY_DIR}/host_foreign_probe.so
  RESULT_VARIABLE foreign_probe OUTPUT_QUIET ERROR_QUIET)
if(foreign_probe EQUAL 0)
  set(foreign_flags ${foreign_width} -fPIC -shared -nostdlib)
else()
  message(STATUS "No ${foreign_width} shared objects: the loader test uses a relocatable object instead")
  set(foreign_flags -c)
endif()
add_custom_command(OUTPUT ${foreign_module}
  COMMAND ${CMAKE_C_COMPILER} ${foreign_flags} ${foreign_source} -o ${foreign_module}
  DEPENDS ${foreign_source} VERBATIM)
add_custom_target(host_foreign_module DEPENDS ${foreign_module})
