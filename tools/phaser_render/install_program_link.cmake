# Run by `cmake --install`: makes link_dir/phaser-render a relative symbolic link to
# program_dir/phaser-render (both given by the install rules, under the prefix unless
# absolute), and lists it among the installed files.
foreach(dir program_dir link_dir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
cmake_path(RELATIVE_PATH program_dir BASE_DIRECTORY "${link_dir}" OUTPUT_VARIABLE target_dir)
set(link "$ENV{DESTDIR}${link_dir}/phaser-render")
message(STATUS "Installing: ${link} -> ${target_dir}/phaser-render")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${link_dir}")
file(CREATE_LINK "${target_dir}/phaser-render" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
