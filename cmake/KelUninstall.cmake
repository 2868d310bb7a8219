# SPDX-License-Identifier: MIT
# The build's uninstall target: cmake -DKEL_BUILD_DIR=<build> -P cmake/KelUninstall.cmake
#
# Removes what `cmake --install` put under the prefix, as listed in CMake's install manifest
# (<build>/install_manifest.txt), and says what it removed. Only files and symbolic links are
# removed, never a directory named in the manifest; an entry that is gone already is reported
# and skipped. Then the directories that the installs of this build created
# (<build>/install_directories.txt, written by KelInstallDirectories.cmake) are removed where
# the removal left them empty, deepest first; a directory that existed before the install
# stays, and so does one that holds anything else. Fails when the manifest is missing or an
# entry could not be removed.
cmake_minimum_required(VERSION 3.25)

set(manifest "${KEL_BUILD_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: no install manifest ${manifest}: nothing was installed from this build")
endif()
file(STRINGS "${manifest}" entries)
if(NOT entries)
  message("uninstall: ${manifest} lists nothing")
  return()
endif()

# The deepest directory common to all entries, for the report.
list(GET entries 0 prefix)
get_filename_component(prefix "${prefix}" DIRECTORY)
set(failed)
set(removed 0)
foreach(entry IN LISTS entries)
  if(NOT IS_ABSOLUTE "${entry}")
    message(FATAL_ERROR "uninstall: ${manifest}: not an absolute path: ${entry}")
  endif()
  string(FIND "${entry}" "${prefix}/" at)
  while(NOT at EQUAL 0 AND NOT prefix STREQUAL "/")
    get_filename_component(prefix "${prefix}" DIRECTORY)
    string(FIND "${entry}" "${prefix}/" at)
  endwhile()
  if(IS_SYMLINK "${entry}" OR (EXISTS "${entry}" AND NOT IS_DIRECTORY "${entry}"))
    file(REMOVE "${entry}")
    if(IS_SYMLINK "${entry}" OR EXISTS "${entry}")
      list(APPEND failed "${entry}")
    else()
      message("removed ${entry}")
      math(EXPR removed "${removed} + 1")
    endif()
  elseif(EXISTS "${entry}")
    message("uninstall: left alone, not a file: ${entry}")
    list(APPEND failed "${entry}")
  else()
    message("already gone: ${entry}")
  endif()
endforeach()

set(record "${KEL_BUILD_DIR}/install_directories.txt")
if(EXISTS "${record}")
  file(STRINGS "${record}" directories)
  # Deepest first: a directory's children come after it in sorted order.
  list(SORT directories)
  list(REVERSE directories)
  foreach(dir IN LISTS directories)
    file(GLOB children "${dir}/*" "${dir}/.*")
    if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}" AND NOT children)
      file(REMOVE_RECURSE "${dir}")
      message("removed directory ${dir}")
    endif()
  endforeach()
endif()

message("uninstall: removed ${removed} files under ${prefix}")
if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "uninstall: could not remove\n  ${failed}")
endif()
