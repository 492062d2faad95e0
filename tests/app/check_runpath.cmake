# Checks that the program finds the mixer library through a DT_RUNPATH (which yields to
# LD_LIBRARY_PATH) pointing at the lib folder beside its own, and has no old-style DT_RPATH.
#   cmake -DEXE=<path> -DEXPECTED=<runpath> -P check_runpath.cmake
file(READ_ELF "${EXE}" RPATH rpath RUNPATH runpath ERROR error)
if(error)
  message(FATAL_ERROR "cannot read ${EXE}: ${error}")
endif()
if(NOT "${runpath}" STREQUAL "${EXPECTED}")
  message(FATAL_ERROR "RUNPATH is '${runpath}', expected '${EXPECTED}'")
endif()
if(rpath)
  message(FATAL_ERROR "old-style RPATH '${rpath}' would override LD_LIBRARY_PATH")
endif()
message(STATUS "RUNPATH ${runpath}")
