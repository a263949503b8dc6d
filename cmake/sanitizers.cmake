# TSCARVE_SANITIZE=ON builds everything with AddressSanitizer (leak checker included) and
# UndefinedBehaviorSanitizer. Undefined behaviour stops the process, so a test sees it fail.
option(TSCARVE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(TSCARVE_SANITIZE)
  set(TSCARVE_SANITIZER_FLAGS
    -fsanitize=address,undefined
    -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_compile_options(${TSCARVE_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
