# One warnings target that every real target links.
add_library(morlaken_warnings INTERFACE)
target_compile_options(morlaken_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough)
if(MORLAKEN_WERROR)
  target_compile_options(morlaken_warnings INTERFACE -Werror)
endif()
