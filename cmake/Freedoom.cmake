# Finds freedoom's WAD, the source of the free OP2 instrument bank (its GENMIDI lump).
# The freedoom package must not be installed (it pulls in a game engine), so the .deb
# is downloaded with apt-get and unpacked into the build tree. Sets FREEDOOM_WAD.
if(FREEDOOM_WAD AND EXISTS "${FREEDOOM_WAD}")
  return()
endif()

set(_fd_dir "${CMAKE_BINARY_DIR}/_deps/freedoom")
set(_fd_wad "${_fd_dir}/root/usr/share/games/doom/freedoom2.wad")
if(NOT EXISTS "${_fd_wad}")
  file(MAKE_DIRECTORY "${_fd_dir}")
  file(GLOB _fd_debs "${_fd_dir}/freedoom_*.deb")
  if(NOT _fd_debs)
    message(STATUS "Downloading the freedoom package (for its instrument bank)")
    execute_process(COMMAND apt-get download freedoom
                    WORKING_DIRECTORY "${_fd_dir}" RESULT_VARIABLE _fd_rc
                    OUTPUT_QUIET ERROR_VARIABLE _fd_err)
    file(GLOB _fd_debs "${_fd_dir}/freedoom_*.deb")
    if(NOT _fd_rc EQUAL 0 OR NOT _fd_debs)
      message(FATAL_ERROR "Cannot get the freedoom package, which provides the FM instrument "
                          "bank: 'apt-get download freedoom' failed (${_fd_err}). Run "
                          "'apt-get update' and build again, or pass -DFREEDOOM_WAD=<path "
                          "to freedoom2.wad>.")
    endif()
  endif()
  list(GET _fd_debs 0 _fd_deb)
  execute_process(COMMAND dpkg-deb -x "${_fd_deb}" "${_fd_dir}/root" RESULT_VARIABLE _fd_rc)
  if(NOT _fd_rc EQUAL 0 OR NOT EXISTS "${_fd_wad}")
    message(FATAL_ERROR "Cannot unpack ${_fd_deb}: no usr/share/games/doom/freedoom2.wad in it.")
  endif()
endif()
set(FREEDOOM_WAD "${_fd_wad}" CACHE FILEPATH "freedoom2.wad, source of the OP2 bank" FORCE)
