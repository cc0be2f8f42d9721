# Compiles through ccache when it is installed (scripts/deps.sh installs it), so that a
# build of sources compiled before with the same flags, in this clone or in a fresh one,
# the normal tree or the sanitizer tree, takes the objects from ccache's cache instead.
# The cache lives outside the clone, where ccache keeps it (~/.cache/ccache, or
# CCACHE_DIR), as the speech library's tarball lives in ~/.cache/velmora. A launcher given
# on the command line wins; -DVELMORA_CCACHE=OFF compiles without.
option(VELMORA_CCACHE "Compile through ccache when it is installed" ON)
if(VELMORA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(VELMORA_CCACHE_PROGRAM ccache)
  if(VELMORA_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${VELMORA_CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${VELMORA_CCACHE_PROGRAM}")
  endif()
endif()
