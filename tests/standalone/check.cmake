# Configures the source tree ROOT with -DLORVA_SIMULATOR=OFF in the scratch
# directory DIR and fails unless that configuration builds lorva_prog and
# nothing that needs the simulated chip: no lorva_sim, no test, no benchmark,
# and no look-up of the Unicorn emulator (the cache would name it), GoogleTest
# or Google Benchmark (a REQUIRED look-up of a disabled package stops the
# configuration).
file(REMOVE_RECURSE ${DIR})
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${ROOT} -B ${DIR} -G ${GENERATOR} -DLORVA_SIMULATOR=OFF
            -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
            -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "-DLORVA_SIMULATOR=OFF does not configure:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${DIR} --target help
    RESULT_VARIABLE status OUTPUT_VARIABLE targets ERROR_VARIABLE targets)
file(READ ${DIR}/CMakeCache.txt cache)
file(REMOVE_RECURSE ${DIR})
if(NOT status EQUAL 0 OR NOT targets MATCHES "lorva_prog")
    message(FATAL_ERROR "-DLORVA_SIMULATOR=OFF has no lorva_prog to build:\n${targets}")
endif()
foreach(unwanted lorva_sim lorva_test_support _test cpu_bench memory_bench)
    if(targets MATCHES "${unwanted}")
        message(FATAL_ERROR "-DLORVA_SIMULATOR=OFF still builds ${unwanted}:\n${targets}")
    endif()
endforeach()
if(cache MATCHES "UNICORN")
    message(FATAL_ERROR "-DLORVA_SIMULATOR=OFF still looks for the Unicorn emulator")
endif()
message(STATUS "-DLORVA_SIMULATOR=OFF builds lorva_prog alone")
