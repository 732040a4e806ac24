# Compiler settings shared by every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Our own targets link this PRIVATE; third-party code keeps its own warnings.
add_library(velkor_warnings INTERFACE)
target_compile_options(velkor_warnings INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports coroutine frames as mismatched new/delete pairs, falsely.
  target_compile_options(velkor_warnings INTERFACE -Wno-mismatched-new-delete)
  # g++ 12 at -O3 reports "literal + std::string" as overlapping copies (GCC bug 105329).
  target_compile_options(velkor_warnings INTERFACE -Wno-restrict)
endif()

# Sanitizers apply to everything, so that instrumented and plain code never mix.
if(VELKOR_SANITIZE)
  add_compile_options(-fsanitize=${VELKOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELKOR_SANITIZE})
  # Asio's fenced blocks use std::atomic_thread_fence, which TSan does not model; g++ warns
  # about each one. Asio orders its handlers through mutexes as well, so TSan still sees
  # every hand-over.
  if(VELKOR_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Adds a folder of the tree. A folder without a build file is a mistake in the parent's
# list (a misspelt or removed concern), so it stops the configuration instead of being skipped.
macro(velkor_add_folder dir)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    message(FATAL_ERROR "velkor_add_folder: ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
  endif()
  add_subdirectory(${dir})
endmacro()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> unless the compiler announces C++20 concepts in full;
  # clang 16 implements what that header needs but still announces the older value.
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
