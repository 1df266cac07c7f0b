# Fails when a source file includes a header of a layer above its own.
#   cmake -DROOT=<source tree> -P check.cmake
# The order, lowest first: common/ and loader/ (shared with the chip's side),
# then programmer/base, line, isp, operations, frontend. sim/ stands beside
# the programmer: neither includes the other.
if(NOT ROOT)
    message(FATAL_ERROR "usage: cmake -DROOT=DIR -P check.cmake")
endif()

set(layers common loader programmer/base programmer/line programmer/isp programmer/operations
    programmer/frontend)

function(layer_rank path out)
    set(rank -1)
    set(i 0)
    foreach(layer ${layers})
        string(LENGTH "${layer}/" n)
        string(SUBSTRING "${path}" 0 ${n} head)
        if(head STREQUAL "${layer}/")
            set(rank ${i})
        endif()
        math(EXPR i "${i} + 1")
    endforeach()
    set(${out} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ROOT}
    ${ROOT}/common/*.h ${ROOT}/common/*.cpp ${ROOT}/loader/*.h ${ROOT}/loader/*.c
    ${ROOT}/programmer/*.h ${ROOT}/programmer/*.cpp ${ROOT}/sim/*.h ${ROOT}/sim/*.cpp)
set(violations "")
foreach(source ${sources})
    layer_rank("${source}" own)
    string(REGEX MATCH "^sim/" own_sim "${source}")
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
        string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
        layer_rank("${header}" theirs)
        string(REGEX MATCH "^sim/" their_sim "${header}")
        string(REGEX MATCH "^programmer/" their_programmer "${header}")
        if(own_sim AND their_programmer)
            list(APPEND violations "${source} includes ${header}: the simulated chip shares only common/ and loader/")
        elseif(NOT own_sim AND their_sim)
            list(APPEND violations "${source} includes ${header}: only the simulated chip includes sim/")
        elseif(own GREATER_EQUAL 0 AND theirs GREATER own)
            list(APPEND violations "${source} includes ${header}, a layer above its own")
        endif()
    endforeach()
endforeach()
if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "lower layers include higher ones:\n  ${text}")
endif()
message(STATUS "layering: ${ROOT} in order")
