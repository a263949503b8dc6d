# FFmpeg: Debian's shared libraries, found with pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswresample)
add_library(tscarve::ffmpeg ALIAS PkgConfig::FFMPEG)
