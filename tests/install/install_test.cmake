# Installs the build tree in a temporary prefix and builds and runs a tiny host against it,
# as a host's developer does: the host's project sees only the installed tree.
#   cmake -DBUILD_DIR=... -DTINY_HOST=... -DGENERATOR=... -P install_test.cmake
string(RANDOM LENGTH 8 suffix)
set(work "$ENV{TMPDIR}")
if(NOT work)
  set(work /tmp)
endif()
set(work "${work}/pxipc-install-test-${suffix}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${work}/prefix")
# The host's sources are copied, so that nothing of the library's source tree is near them.
file(COPY "${TINY_HOST}/" DESTINATION "${work}/source")
run(${CMAKE_COMMAND} -S "${work}/source" -B "${work}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${work}/prefix")
run(${CMAKE_COMMAND} --build "${work}/build")

file(READ "${work}/build/compile_commands.json" commands)
get_filename_component(source_root "${TINY_HOST}/../../.." ABSOLUTE)
string(FIND "${commands}" "${source_root}" found)
string(FIND "${commands}" "${work}/prefix/include" installed)
if(NOT found EQUAL -1 OR installed EQUAL -1)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "the tiny host was not compiled against the installed headers only:\n${commands}")
endif()

run("${work}/build/tiny-host")
message(STATUS "${output}")
file(REMOVE_RECURSE "${work}")
