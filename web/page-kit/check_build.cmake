# cmake -DDIR=<build output> -DFILES=<the expected files, comma-separated> -P check_build.cmake
# The program embeds a fixed list of files: a build that writes others (a split chunk, an
# inlined or renamed picture) must fail here rather than ship without them.
file(GLOB_RECURSE found RELATIVE ${DIR} ${DIR}/*)
list(SORT found)
string(REPLACE "," ";" expected "${FILES}")
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "The page build wrote ${found}; expected ${expected}")
endif()
