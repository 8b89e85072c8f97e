# The Windows builds (x86-64 and i386), cross-compiled with MinGW-w64.
#
# R for Windows is not installed here: the program links against import libraries
# (libR.a, libRgraphapp.a) that dlltool makes from our own .def files, which list the
# functions and data of R.dll and Rgraphapp.dll that the program uses. R's headers
# come from the installed R and are read with Win32 defined, as R for Windows reads
# them. Header-only libraries of the host (fmt, picojson, cxxopts) are reached through
# a directory of links, so that no other host header can leak into the build.
#
# Provides: quolm_platform (an interface target for quolm_core), quolm_windows_program
# (the link settings of the program) and the variables QUOLM_R_DEF and
# QUOLM_RGRAPHAPP_DEF for the stand-in libraries of the tests.

if(NOT QUOLM_DLLTOOL)
  message(FATAL_ERROR "Configure the Windows builds with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake or cmake/mingw-i686.cmake")
endif()

set(QUOLM_R_DEF ${CMAKE_CURRENT_LIST_DIR}/R.def)
set(QUOLM_RGRAPHAPP_DEF ${CMAKE_CURRENT_LIST_DIR}/Rgraphapp.def)

find_path(QUOLM_R_INCLUDE Rinternals.h PATHS /usr/share/R/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT QUOLM_R_INCLUDE)
  message(FATAL_ERROR "R's headers not found (Debian package r-base-dev)")
endif()

set(QUOLM_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${QUOLM_HOST_INCLUDE})
foreach(header fmt picojson.h cxxopts.hpp)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} not found")
  endif()
  file(CREATE_LINK /usr/include/${header} ${QUOLM_HOST_INCLUDE}/${header} SYMBOLIC)
endforeach()

# lib<name>.a for <name>.dll, from a .def file, with this target's dlltool.
function(quolm_import_library name def)
  set(library ${CMAKE_BINARY_DIR}/lib${name}.a)
  add_custom_command(OUTPUT ${library}
    COMMAND ${QUOLM_DLLTOOL} --input-def ${def} --output-lib ${library} --dllname ${name}.dll
    DEPENDS ${def}
    COMMENT "Import library lib${name}.a")
  add_custom_target(import_${name} DEPENDS ${library})
  add_library(quolm_import_${name} INTERFACE)
  target_link_libraries(quolm_import_${name} INTERFACE ${library})
  add_dependencies(quolm_import_${name} import_${name})
endfunction()

quolm_import_library(R ${QUOLM_R_DEF})
quolm_import_library(Rgraphapp ${QUOLM_RGRAPHAPP_DEF})

add_library(quolm_platform INTERFACE)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # Put first: the installed Rconfig.h is that of a 64-bit R.
  target_include_directories(quolm_platform SYSTEM INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include-i686)
endif()
target_include_directories(quolm_platform SYSTEM INTERFACE ${QUOLM_R_INCLUDE} ${QUOLM_HOST_INCLUDE})
target_compile_definitions(quolm_platform INTERFACE Win32 FMT_HEADER_ONLY)
# Static: the programs need no DLL of the toolchain, only R's and the system's.
target_link_options(quolm_platform INTERFACE -static)
target_link_libraries(quolm_platform INTERFACE quolm_import_R quolm_import_Rgraphapp ws2_32)

# The program is linked as R's own front ends are. R sizes its C stack check from the
# stack of the thread it runs on, here the main thread: they reserve 64 MiB on x86-64 and
# 16 MiB on i386 (the linkers' default is 2 MiB). The i386 one is large-address-aware, so
# that R can use the memory limit that the program sets, up to 3584 MiB.
function(quolm_windows_program target)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_link_options(${target} PRIVATE -Wl,--stack,0x4000000)
  else()
    target_link_options(${target} PRIVATE -Wl,--stack,0x1000000 -Wl,--large-address-aware)
  endif()
endfunction()
