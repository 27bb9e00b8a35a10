# The filter module: a loadable file that exports nothing by name and needs no C++
# runtime. Its code is also an object library, so that tests can call the
# notification handler directly.
add_library(phaser_core OBJECT
  ${PROJECT_SOURCE_DIR}/frame/module_frame.cpp
  ${PROJECT_SOURCE_DIR}/driver/filter_driver.cpp
  ${PROJECT_SOURCE_DIR}/phaser/phaser_sample.cpp
  ${PROJECT_SOURCE_DIR}/phaser/phaser_process.cpp)
target_include_directories(phaser_core PUBLIC ${PROJECT_SOURCE_DIR})
# -fno-math-errno lets llrint become one instruction; it changes no result.
target_compile_options(phaser_core PRIVATE
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-math-errno -fvisibility=hidden)

add_library(phaser_filter MODULE ${PROJECT_SOURCE_DIR}/frame/module_entry.cpp $<TARGET_OBJECTS:phaser_core>)
target_include_directories(phaser_filter PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(phaser_filter PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden)
set_target_properties(phaser_filter PROPERTIES PREFIX "" LINKER_LANGUAGE C)
if(NOT WIN32)
  target_link_options(phaser_filter PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/frame/exports.map)
  set_property(TARGET phaser_filter APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/frame/exports.map)
endif()
target_link_libraries(phaser_filter PRIVATE m)
