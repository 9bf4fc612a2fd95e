# Read by cpack: zarvel-tools depends on the libc6 that provides the newest
# symbol version the built tools use, as the package's other programs'
# dependencies are worked out from their libraries.
cmake_policy(SET CMP0057 NEW)  # IN_LIST
if(CPACK_GENERATOR STREQUAL "DEB" AND "tools" IN_LIST CPACK_COMPONENTS_ALL)
  set(newest 0)
  foreach(tool ${CPACK_ZV_TOOLS})
    execute_process(COMMAND objdump -T ${CPACK_ZV_BIN_DIR}/${tool} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot read the symbols of ${CPACK_ZV_BIN_DIR}/${tool}")
    endif()
    string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)*" versions "${symbols}")
    foreach(version ${versions})
      string(REPLACE "GLIBC_" "" version ${version})
      if(version VERSION_GREATER newest)
        set(newest ${version})
      endif()
    endforeach()
  endforeach()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6 (>= ${newest}), ${CPACK_ZV_TOOLS_DEPENDS}")
endif()
