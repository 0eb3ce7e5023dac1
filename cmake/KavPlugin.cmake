# A plug-in shared object exports only the entry points and the counters, and binds its own references
# to them (-Bsymbolic) so that a host that links the same static libraries keeps separate copies.
set(KAV_PLUGIN_VERSION_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/plugin.map CACHE INTERNAL "")

function(kav_plugin target)
  set_target_properties(${target} PROPERTIES PREFIX "lib" LINK_DEPENDS ${KAV_PLUGIN_VERSION_SCRIPT})
  target_link_options(${target} PRIVATE -Wl,--version-script=${KAV_PLUGIN_VERSION_SCRIPT} -Wl,-Bsymbolic)
  if(NOT KAV_SANITIZED)
    # Sanitizer runtimes come from the executable, so only unsanitized plug-ins can insist on this.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
