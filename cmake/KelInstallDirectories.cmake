# SPDX-License-Identifier: MIT
# Run by the install twice, as its first rule and as its last (install(SCRIPT)). The first run
# notes the directories that the install is about to create: it makes the same install into a
# scratch DESTDIR (the probe, which skips these rules), and takes each directory above a path of
# the probe's install manifest that does not exist yet, up to the first one that does. The last
# run writes those of them that exist now, that is the ones this install created, into
# install_directories.txt beside CMake's install manifest, with those that earlier installs of
# this build created and that are still there. The uninstall target (KelUninstall.cmake)
# removes them where they are empty, and no directory that was there before.
if(DEFINED ENV{KEL_INSTALL_PROBE})
  return()
endif()
if(NOT _kel_install_directories_noted)
  set(_kel_install_directories_noted TRUE)
  get_filename_component(_kel_build_dir "${CMAKE_PARENT_LIST_FILE}" DIRECTORY)
  set(_kel_probe "${_kel_build_dir}/install-probe")
  set(_kel_manifest "${_kel_build_dir}/install_manifest.txt")
  set(_kel_probe_args)
  if(CMAKE_INSTALL_CONFIG_NAME)
    list(APPEND _kel_probe_args --config "${CMAKE_INSTALL_CONFIG_NAME}")
  endif()
  if(CMAKE_INSTALL_COMPONENT)
    list(APPEND _kel_probe_args --component "${CMAKE_INSTALL_COMPONENT}")
    set(_kel_manifest "${_kel_build_dir}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
  endif()
  file(REMOVE_RECURSE "${_kel_probe}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env KEL_INSTALL_PROBE=1 "DESTDIR=${_kel_probe}"
      "${CMAKE_COMMAND}" --install "${_kel_build_dir}" --prefix "${CMAKE_INSTALL_PREFIX}"
      ${_kel_probe_args}
    RESULT_VARIABLE _kel_result OUTPUT_VARIABLE _kel_output ERROR_VARIABLE _kel_output)
  if(NOT _kel_result EQUAL 0)
    message(FATAL_ERROR "install: the probe install into ${_kel_probe} failed:\n${_kel_output}")
  endif()
  file(STRINGS "${_kel_manifest}" _kel_probed)
  file(REMOVE_RECURSE "${_kel_probe}")
  set(_kel_absent_directories)
  # The manifest names each path without the DESTDIR it went under.
  foreach(_kel_path IN LISTS _kel_probed)
    get_filename_component(_kel_dir "$ENV{DESTDIR}${_kel_path}" DIRECTORY)
    while(IS_ABSOLUTE "${_kel_dir}" AND NOT EXISTS "${_kel_dir}" AND NOT _kel_dir STREQUAL "/")
      list(APPEND _kel_absent_directories "${_kel_dir}")
      get_filename_component(_kel_dir "${_kel_dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES _kel_absent_directories)
  return()
endif()

set(_kel_record "${_kel_build_dir}/install_directories.txt")
set(_kel_created)
if(EXISTS "${_kel_record}")
  file(STRINGS "${_kel_record}" _kel_created)
endif()
list(APPEND _kel_created ${_kel_absent_directories})
list(REMOVE_DUPLICATES _kel_created)
list(FILTER _kel_created EXCLUDE REGEX "^$")
set(_kel_text "")
foreach(_kel_dir IN LISTS _kel_created)
  if(IS_DIRECTORY "${_kel_dir}")
    string(APPEND _kel_text "${_kel_dir}\n")
  endif()
endforeach()
file(WRITE "${_kel_record}" "${_kel_text}")
unset(_kel_absent_directories)
unset(_kel_install_directories_noted)
