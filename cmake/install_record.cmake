# Included by `cmake --install` twice, with fx_phase begin and end, to keep
# beside cmake's install_manifest.txt what that lacks for an uninstall: the
# DESTDIR and prefix the files went to (the manifest lists them without
# DESTDIR), and the directories the install made, which may be removed
# again once empty.  Given: fx_install_dirs (the destinations, relative to
# the prefix) and fx_install_record (the file to write).
# A relative prefix is taken from the directory cmake --install runs in, as
# the files' paths in the manifest are.
get_filename_component(fx_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(fx_root "$ENV{DESTDIR}${fx_prefix}")

if(fx_phase STREQUAL "begin")
  set(fx_made_dirs)
  foreach(dir IN LISTS fx_install_dirs)
    if(IS_ABSOLUTE "${dir}")
      continue()
    endif()
    set(path "${fx_root}/${dir}")
    while(NOT IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      list(APPEND fx_made_dirs "${path}")
      if(path STREQUAL fx_root)
        break()
      endif()
      get_filename_component(path "${path}" DIRECTORY)
    endwhile()
  endforeach()
  return()
endif()

# An earlier install to the same place made the directories this one found.
if(EXISTS "${fx_install_record}")
  include("${fx_install_record}")
  if(recorded_destdir STREQUAL "$ENV{DESTDIR}" AND recorded_prefix STREQUAL fx_prefix)
    list(APPEND fx_made_dirs ${recorded_dirs})
  endif()
endif()
list(REMOVE_DUPLICATES fx_made_dirs)
file(WRITE "${fx_install_record}"
  "# Written by cmake --install with install_manifest.txt, read by the uninstall target.\n"
  "set(recorded_destdir [==[$ENV{DESTDIR}]==])\n"
  "set(recorded_prefix [==[${fx_prefix}]==])\n"
  "set(recorded_dirs [==[${fx_made_dirs}]==])\n")
