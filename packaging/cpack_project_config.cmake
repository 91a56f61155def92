# Read by cpack: the package is made from a Release build only, whose programs are stripped as
# they go in (a RelWithDebInfo build, such as the demo's, would ship their debug information).
if(NOT CPACK_KV318_BUILD_TYPE STREQUAL "Release")
  message(FATAL_ERROR
    "kv318-tools: the package is made from a Release build only, and this build is "
    "'${CPACK_KV318_BUILD_TYPE}': configure one with -DCMAKE_BUILD_TYPE=Release "
    "(the README, Installing, has the steps)")
endif()
