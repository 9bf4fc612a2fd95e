# Run by cpack on the staging tree, before it is packed: man pages go
# compressed, as Debian installs them.
file(GLOB_RECURSE zv_pages ${CPACK_TEMPORARY_DIRECTORY}/*.[1-9])
list(FILTER zv_pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+$")
foreach(page ${zv_pages})
  execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot compress ${page}")
  endif()
endforeach()
