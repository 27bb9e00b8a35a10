# The phaser core: the effect's arithmetic, free of any host. Every front end
# links these objects; they may need nothing beyond the C and C++ runtimes and
# the maths library (tests/core_symbols_check.sh keeps it so).
# -fno-math-errno lets llrint become one instruction; it changes no result.
set(PHASER_CORE_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-math-errno)
add_library(phaser_dsp OBJECT ${PROJECT_SOURCE_DIR}/phaser/phaser_core.cpp)
target_include_directories(phaser_dsp PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(phaser_dsp PRIVATE ${PHASER_CORE_OPTIONS})

# The filter module: a loadable file that exports nothing by name and needs no C++
# runtime. Its frame code is also an object library, so that tests can call the
# notification handler directly.
add_library(phaser_module_objects OBJECT
  ${PROJECT_SOURCE_DIR}/frame/module_frame.cpp
  ${PROJECT_SOURCE_DIR}/driver/filter_driver.cpp
  ${PROJECT_SOURCE_DIR}/phaser/phaser_sample.cpp
  ${PROJECT_SOURCE_DIR}/phaser/phaser_process.cpp)
target_include_directories(phaser_module_objects PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(phaser_module_objects PRIVATE ${PHASER_CORE_OPTIONS} -fvisibility=hidden)

add_library(phaser_filter MODULE ${PROJECT_SOURCE_DIR}/frame/module_entry.cpp
  $<TARGET_OBJECTS:phaser_module_objects> $<TARGET_OBJECTS:phaser_dsp>)
target_include_directories(phaser_filter PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(phaser_filter PRIVATE -fno-exceptions -fno-rtti -fvisibility=hidden)
set_target_properties(phaser_filter PROPERTIES PREFIX "" LINKER_LANGUAGE C)
if(NOT WIN32)
  target_link_options(phaser_filter PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/frame/exports.map)
  set_property(TARGET phaser_filter APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/frame/exports.map)
endif()
target_link_libraries(phaser_filter PRIVATE m)
