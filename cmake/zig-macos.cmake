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
# The compilers and the archiver are Zig's, for one target (C for
# GoogleTest's build, where the tests are built); their caches stay in the
# build folder. Zig's linker takes no -v, which CMake gives as it learns a
# compiler's ABI.
set(zig_target ${macos_processor}-macos.11.0)
foreach(language cc c++ ar ranlib)
    set(wrapper "${zig_folder}/${language}-${zig_target}")
    set(target_option "")
    if(language MATCHES "^c")
        set(target_option "-target ${zig_target}")
    endif()
    if(NOT EXISTS "${wrapper}")
        file(WRITE "${wrapper}" "#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR=\"${zig_folder}/cache\" ZIG_LOCAL_CACHE_DIR=\"${zig_folder}/cache\"
for argument do
    shift
    [ \"$argument\" = -Wl,-v ] || set -- \"$@\" \"$argument\"
done
exec \"${zig_folder}/zig\" ${language} ${target_option} \"$@\"
")
        file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
set(CMAKE_C_COMPILER "${zig_folder}/cc-${zig_target}")
set(CMAKE_CXX_COMPILER "${zig_folder}/c++-${zig_target}")
set(CMAKE_AR "${zig_folder}/ar-${zig_target}")
set(CMAKE_RANLIB "${zig_folder}/ranlib-${zig_target}")
# CMake asks for install_name_tool on macOS, for installing shared libraries;
# this build installs none, so none is ever run.
set(CMAKE_INSTALL_NAME_TOOL true)
# Without debugging information or a symbol table the executable names no
# folder of the build, so that every clone builds the same bytes; Zig signs
# it as it links, as Apple silicon requires.
set(CMAKE_C_FLAGS_INIT "-g0")
set(CMAKE_CXX_FLAGS_INIT "-g0")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
set(CMAKE_OSX_SYSROOT "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH "${zig_folder}/lib/libc/include/any-macos-any")
