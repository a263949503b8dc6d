# FFmpeg, as the target tscarve::ffmpeg, in one of two flavours:
#   OFF (default): Debian's shared libraries, found with pkg-config.
#   ON: a static FFmpeg holding only what the tool uses, built from Debian's own source package once
#       per build directory (scripts/ffmpeg-static/build.sh) and linked into the binary. It saves the
#       start-up cost of loading and relocating well over a hundred shared libraries per run.
option(TSCARVE_STATIC_FFMPEG "Link a minimal static FFmpeg built from Debian's source package" OFF)

find_package(PkgConfig REQUIRED)
set(_ffmpeg_modules libavfilter libavformat libavcodec libswscale libswresample libavutil)

if(NOT TSCARVE_STATIC_FFMPEG)
  pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET ${_ffmpeg_modules})
  add_library(tscarve::ffmpeg ALIAS PkgConfig::FFMPEG)
  return()
endif()

set(TSCARVE_FFMPEG_WORKDIR "${CMAKE_BINARY_DIR}/ffmpeg" CACHE PATH
  "Where the static FFmpeg is fetched, built and installed (may be shared by build directories)")
mark_as_advanced(TSCARVE_FFMPEG_WORKDIR)

set(_ffmpeg_script "${CMAKE_CURRENT_LIST_DIR}/../scripts/ffmpeg-static/build.sh")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ffmpeg_script}")
message(STATUS "Static FFmpeg in ${TSCARVE_FFMPEG_WORKDIR} (first configure builds it)")
execute_process(
  COMMAND "${_ffmpeg_script}" "${TSCARVE_FFMPEG_WORKDIR}"
  RESULT_VARIABLE _ffmpeg_rc)
if(NOT _ffmpeg_rc EQUAL 0)
  message(FATAL_ERROR "Building the static FFmpeg failed (${_ffmpeg_rc}); logs in ${TSCARVE_FFMPEG_WORKDIR}")
endif()

# Only the private prefix's .pc files, so nothing of the system's FFmpeg can be mixed in.
set(_ffmpeg_prefix "${TSCARVE_FFMPEG_WORKDIR}/prefix")
set(_saved_libdir "$ENV{PKG_CONFIG_LIBDIR}")
set(_saved_path "$ENV{PKG_CONFIG_PATH}")
set(ENV{PKG_CONFIG_LIBDIR} "${_ffmpeg_prefix}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
pkg_check_modules(FFMPEG_STATIC REQUIRED ${_ffmpeg_modules})
set(ENV{PKG_CONFIG_LIBDIR} "${_saved_libdir}")
set(ENV{PKG_CONFIG_PATH} "${_saved_path}")

# libx264 goes into the binary as well (Debian's libx264-dev ships the archive), so that the
# flavour depends on no shared media library; the system libraries it needs stay shared.
find_library(TSCARVE_X264_ARCHIVE NAMES libx264.a)
mark_as_advanced(TSCARVE_X264_ARCHIVE)
if(NOT TSCARVE_X264_ARCHIVE)
  message(FATAL_ERROR "The static FFmpeg flavour needs libx264.a (Debian: libx264-dev)")
endif()

# Link order as pkg-config --static gives it; FFmpeg's own archives by full path so that the
# linker cannot pick a shared library of the same name, and relinks when they change.
set(_ffmpeg_link "")
foreach(_flag IN LISTS FFMPEG_STATIC_STATIC_LDFLAGS)
  if(_flag MATCHES "^-L")
    continue()
  endif()
  if(_flag STREQUAL "-lx264")
    list(APPEND _ffmpeg_link "${TSCARVE_X264_ARCHIVE}" -lpthread -lm -ldl)
    continue()
  endif()
  if(_flag MATCHES "^-l(.+)$")
    set(_archive "${_ffmpeg_prefix}/lib/lib${CMAKE_MATCH_1}.a")
    if(EXISTS "${_archive}")
      set(_flag "${_archive}")
    endif()
  endif()
  list(APPEND _ffmpeg_link "${_flag}")
endforeach()

add_library(tscarve_ffmpeg_static INTERFACE IMPORTED GLOBAL)
set_target_properties(tscarve_ffmpeg_static PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${FFMPEG_STATIC_STATIC_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${FFMPEG_STATIC_STATIC_CFLAGS_OTHER}"
  INTERFACE_LINK_LIBRARIES "${_ffmpeg_link}")
add_library(tscarve::ffmpeg ALIAS tscarve_ffmpeg_static)
