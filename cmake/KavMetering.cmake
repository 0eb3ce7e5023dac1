# Metered code is compiled with the metering pass plug-in loaded into clang. The pass target
# (metering/pass) writes its plug-in to this fixed path so that every metered object can depend on it.
set(KAV_METERING_PASS ${CMAKE_BINARY_DIR}/metering/pass/libkav_metering_pass.so
    CACHE INTERNAL "metering pass plug-in")

# kav_metered(<target> [SOURCES <files>...])
# Without SOURCES every source of the target is metered, through the target's own options, so another
# target compiling the same file stays unmetered. With SOURCES only the listed files are metered; that
# is a property of the file in the target's folder, so every target there that compiles it is metered.
function(kav_metered target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT TARGET kav_metering_pass)
    message(FATAL_ERROR "kav_metered(${target}): the metering pass target is not defined yet")
  endif()
  add_dependencies(${target} kav_metering_pass)
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
    foreach(src IN LISTS sources)
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY
                   COMPILE_OPTIONS "-fpass-plugin=${KAV_METERING_PASS}")
    endforeach()
  else()
    target_compile_options(${target} PRIVATE "-fpass-plugin=${KAV_METERING_PASS}")
    get_target_property(sources ${target} SOURCES)
  endif()
  # A rebuilt pass re-instruments every metered object.
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.(cpp|cc|c|ll)$")
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY
                   OBJECT_DEPENDS "${KAV_METERING_PASS}")
    endif()
  endforeach()
endfunction()
