# Installs the build in BUILD into a scratch prefix under WORK, then builds
# and runs a tiny consumer twice: once with the flags of pkg-config, once as
# a CMake project with find_package(qv_regis CONFIG).  Run with cmake -P.
# EXTRA_FLAGS (optional) go to the consumer's compile and link: a sanitizer
# build's library needs the sanitizer runtime in its consumers too.
foreach(var BUILD WORK C_COMPILER GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_consumer_test: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}")
# The tools' extras come along: qvadmin's bash completion.
file(GLOB completion "${prefix}/share/bash-completion/completions/qvadmin")
if(NOT completion)
  message(FATAL_ERROR "the bash completion of qvadmin is not installed under ${prefix}/share")
endif()

file(WRITE "${WORK}/consumer/main.c" [=[
#include <stdio.h>
#include <string.h>
#include "qv_regis.h"
int main(void) {
  const char *version = QV_GET_VERSION();
  printf("consumer of QV_REGIS %s\n", version);
  return version != NULL && strchr(version, '.') != NULL ? 0 : 1;
}
]=])

# pkg-config, from the installed .pc only.
file(GLOB_RECURSE pc_files "${prefix}/*/qv_regis.pc")
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed qv_regis.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dir}")
run(pkg-config --cflags --libs qv_regis)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${C_COMPILER} ${extra} -o "${WORK}/consumer_pc" "${WORK}/consumer/main.c" ${flags})
run(pkg-config --variable=libdir qv_regis)
string(STRIP "${run_output}" libdir)
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}" "${WORK}/consumer_pc")
message(STATUS "pkg-config: ${run_output}")

# The CMake package.
file(WRITE "${WORK}/consumer/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(qv_regis 1.0 CONFIG REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE qv_regis::qv_regis)
]=])
run(${CMAKE_COMMAND} -S "${WORK}/consumer" -B "${WORK}/consumer/build" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}"
    "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF" "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF")
run(${CMAKE_COMMAND} --build "${WORK}/consumer/build")
run("${WORK}/consumer/build/consumer")
message(STATUS "CMake package: ${run_output}")
file(REMOVE_RECURSE "${WORK}")
