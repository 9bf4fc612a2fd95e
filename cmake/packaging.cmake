# Install components and the Debian packages made of them:
#   tools  the tools, their man pages and completion: zarvel-tools, packaged
#          from a ZV_PLATFORM=system build
#   lab    the stand-in lab: zarvel-lab, packaged from a standin build
# scripts/package.sh makes both; `cpack -G DEB` in a build tree makes the one
# that build is for.

option(ZV_LAB_RUNPATH "System platform: give the installed tools a RUNPATH to where the lab libraries were found" ON)
get_property(zv_tools GLOBAL PROPERTY ZV_TOOLS)
if(ZV_PLATFORM STREQUAL "system" AND NOT ZV_LAB_RUNPATH)
  # Installed, the tools find the lab's libraries where the system finds
  # libraries, never in the tree they were built against.
  set_target_properties(${zv_tools} PROPERTIES INSTALL_RPATH "" INSTALL_RPATH_USE_LINK_PATH OFF)
endif()

# The sonames the tools load, as the libraries they were linked with name
# themselves: the note in zarvel-tools' description.
set(zv_sonames "")
foreach(library ${ZV_CSPIPE} ${ZV_DATABASE} ${ZV_UTILS})
  if(TARGET ${library})
    set(soname lib${library}.so)
  else()
    execute_process(COMMAND readelf -d ${library} OUTPUT_VARIABLE dynamic ERROR_QUIET)
    if(dynamic MATCHES "Library soname: \\[([^]]+)\\]")
      set(soname ${CMAKE_MATCH_1})
    else()
      get_filename_component(soname ${library} NAME)
    endif()
  endif()
  list(APPEND zv_sonames ${soname})
endforeach()
list(JOIN zv_sonames ", " zv_sonames)

# What Debian wants beside the programs, in /usr/share/doc/<package> of
# each: the copyright file, the changelog (compressed) and README.Debian.
set(zv_packaging ${PROJECT_SOURCE_DIR}/packaging)
file(STRINGS ${zv_packaging}/changelog zv_changelog_top LIMIT_COUNT 1)
if(NOT zv_changelog_top MATCHES "^zarvel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}: ${zv_changelog_top}")
endif()
set(zv_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${zv_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${zv_packaging}/changelog ${zv_changelog}
  DEPENDS ${zv_packaging}/changelog VERBATIM)
add_custom_target(zv_changelog ALL DEPENDS ${zv_changelog})
set(zv_packages tools zarvel-tools)
if(ZV_PLATFORM STREQUAL "standin")
  list(APPEND zv_packages lab zarvel-lab)
  # The routers' shell is only there when it was built (lab/router).
  file(READ ${zv_packaging}/lintian/zarvel-lab zv_lab_overrides)
  if(NOT TARGET router_shell)
    string(REGEX REPLACE "[^\n]*router/shell/sh[^\n]*\n" "" zv_lab_overrides "${zv_lab_overrides}")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/lintian/zarvel-lab "${zv_lab_overrides}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/lintian/zarvel-lab DESTINATION share/lintian/overrides COMPONENT lab)
endif()
while(zv_packages)
  list(POP_FRONT zv_packages component package)
  install(FILES ${zv_packaging}/copyright ${zv_changelog} DESTINATION share/doc/${package} COMPONENT ${component})
  install(FILES ${zv_packaging}/${package}.README.Debian DESTINATION share/doc/${package} RENAME README.Debian
          COMPONENT ${component})
endwhile()

set(CPACK_PACKAGE_NAME zarvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR zarvel)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE zarvel)
# The address of the changelog too; whoever builds packages for their own
# hosts names themselves here.
set(ZV_PACKAGE_MAINTAINER "zarvel lab tools <lab-tools@zarvel.example>" CACHE STRING "Maintainer of the packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_PACKAGE_HOMEPAGE_URL "")
# The programs go stripped (their debug symbols stay in the build tree), the
# man pages compressed (cpack-staging.cmake).
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-staging.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zarvel-tools)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "command-line tools that lab test scripts call to operate routers
The zv_ tools run a command on a router, read its status and logs,
capture packets, change its settings files, wait until it is ready,
upload configurations and firmware to it, and look up its records in
the lab database, each answering through its output and exit status.
They need the lab's client libraries, which they load by their sonames:
${zv_sonames}.
Install the lab's own package that provides these or, only where there
is no real lab, zarvel-lab.")
# libc6 is worked out when packaging, from what the built tools use
# (package-depends.cmake); the lab's libraries are not a dependency, as the
# real lab's package is not ours to name.
set(CPACK_ZV_TOOLS ${zv_tools})
set(CPACK_ZV_BIN_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
set(CPACK_ZV_TOOLS_DEPENDS "curl, iputils-ping")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-depends.cmake)

set(CPACK_DEBIAN_LAB_PACKAGE_NAME zarvel-lab)
set(CPACK_COMPONENT_LAB_DESCRIPTION
    "stand-in lab for the zarvel lab tools, for hosts without the real lab
Simulated routers in sandboxes on this host, the lab's three client
libraries (libzv_cspipe, libzv_database, libzv_utils) over a local store
in the system's library path, the zvlab command that sets the lab up,
the lab service zvlabd with its systemd unit, and the routers' web
interface and programs.
Install it only where the real lab's libraries are not: the zarvel
tools would otherwise talk to this simulated lab and report success.")
# The libraries the programs link come from dpkg-shlibdeps; these are the
# programs the lab runs.
set(CPACK_DEBIAN_LAB_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LAB_PACKAGE_DEPENDS "iputils-ping, iproute2, nftables, psmisc, openssl, tcpdump, e2fsprogs, iperf3, traceroute, netcat-openbsd, debconf (>= 0.5) | debconf-2.0")
# Stopping the lab's services before removal and upgrade, the unit, the
# ldconfig trigger for the libraries, and whether purging removes the lab.
set(CPACK_DEBIAN_LAB_PACKAGE_CONTROL_EXTRA
    ${zv_packaging}/lab/config ${zv_packaging}/lab/templates ${zv_packaging}/lab/postinst
    ${zv_packaging}/lab/prerm ${zv_packaging}/lab/postrm ${zv_packaging}/lab/triggers)

if(ZV_PLATFORM STREQUAL "standin")
  set(CPACK_COMPONENTS_ALL lab)
else()
  set(CPACK_COMPONENTS_ALL tools)
endif()
include(CPack)
