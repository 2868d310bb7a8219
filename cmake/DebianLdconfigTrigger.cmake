# SPDX-License-Identifier: MIT
# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS): a package with a
# shared library in the loader's directories updates the loader's cache through libc's
# ldconfig trigger (its control file "triggers"), as Debian asks. CPack writes postinst and
# postrm scripts that call ldconfig instead, and has no switch for that; so each package that
# has them is unpacked, loses the two scripts, gets the trigger and is built again by
# dpkg-deb, which takes its times from SOURCE_DATE_EPOCH and sorts its members, so the result
# is the same for the same input.
cmake_minimum_required(VERSION 3.25)

find_program(kel_dpkg_deb dpkg-deb REQUIRED)
foreach(kel_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT kel_package MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(kel_name "${kel_package}" NAME)
  string(REGEX REPLACE "_.*" "" kel_name "${kel_name}")
  set(kel_tree "${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger/${kel_name}")
  file(REMOVE_RECURSE "${kel_tree}")
  file(MAKE_DIRECTORY "${kel_tree}")
  execute_process(COMMAND "${kel_dpkg_deb}" --raw-extract "${kel_package}" "${kel_tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  set(kel_postinst "${kel_tree}/DEBIAN/postinst")
  if(NOT EXISTS "${kel_postinst}")
    continue()
  endif()
  file(READ "${kel_postinst}" kel_script)
  if(NOT kel_script MATCHES "ldconfig")
    message(FATAL_ERROR "${kel_package}: its postinst does more than call ldconfig:\n${kel_script}")
  endif()
  file(REMOVE "${kel_postinst}" "${kel_tree}/DEBIAN/postrm")
  file(WRITE "${kel_tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
  execute_process(COMMAND "${kel_dpkg_deb}" --root-owner-group --build "${kel_tree}"
    "${kel_package}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "${kel_name}: ldconfig through its trigger, not through maintainer scripts")
endforeach()
