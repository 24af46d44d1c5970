# cmake -D MANDOC=... -D SOURCE=... -D OUTPUT=... -P check_html_manual.cmake
# Renders the HTML manual as the Windows packages do and checks that it
# carries its own style and that no example is double-spaced.
execute_process(COMMAND "${CMAKE_COMMAND}" -D "MANDOC=${MANDOC}" -D "INPUT=${SOURCE}/doc/symdef.1"
        -D "STYLE=${SOURCE}/doc/symdef.css" -D "OUTPUT=${OUTPUT}" -P "${SOURCE}/cmake/crlf.cmake"
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "the HTML manual could not be rendered")
endif()
file(READ "${OUTPUT}" html)
file(READ "${SOURCE}/doc/symdef.css" style)
string(FIND "${html}" "${style}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "the HTML manual lacks its style sheet")
endif()
string(REGEX MATCHALL "<pre>[^<]*<br" double_spaced "${html}")
if(double_spaced)
    message(FATAL_ERROR "an example of the HTML manual is double-spaced: ${double_spaced}")
endif()
