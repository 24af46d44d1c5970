# Cross-compiles for macOS 11 and later with Zig, for the processor that the
# including toolchain file names in macos_processor. Zig is fetched once,
# into build/zig, by fetch_zig.sh.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${macos_processor})
get_filename_component(zig_folder "${CMAKE_CURRENT_LIST_DIR}/../build/zig" ABSOLUTE)
if(NOT EXISTS "${zig_folder}/zig")
    execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/fetch_zig.sh" "${zig_folder}"
        RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0)
        message(FATAL_ERROR "Zig could not be fetched for the macOS build")
    endif()
endif()
# The compiler is Zig's, for one target; its caches stay in the build folder.
# Its linker takes no -v, which CMake gives as it learns the compiler's ABI.
set(zig_target ${macos_processor}-macos.11.0)
set(zig_compiler "${zig_folder}/c++-${zig_target}")
if(NOT EXISTS "${zig_compiler}")
    file(WRITE "${zig_compiler}" "#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR=\"${zig_folder}/cache\" ZIG_LOCAL_CACHE_DIR=\"${zig_folder}/cache\"
for argument do
    shift
    [ \"$argument\" = -Wl,-v ] || set -- \"$@\" \"$argument\"
done
exec \"${zig_folder}/zig\" c++ -target ${zig_target} \"$@\"
")
    file(CHMOD "${zig_compiler}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
set(CMAKE_CXX_COMPILER "${zig_compiler}")
# Without debugging information or a symbol table the executable names no
# folder of the build, so that every clone builds the same bytes; Zig signs
# it as it links, as Apple silicon requires.
set(CMAKE_CXX_FLAGS_INIT "-g0")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
set(CMAKE_OSX_SYSROOT "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH "${zig_folder}/lib/libc/include/any-macos-any")
