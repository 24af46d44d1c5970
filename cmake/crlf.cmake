# cmake -D INPUT=... -D OUTPUT=... [-D MANDOC=... -D STYLE=...] -P crlf.cmake
# Writes OUTPUT as a Windows text file, every line ended by CR LF: the text
# of INPUT or, with MANDOC, the manual page INPUT rendered as HTML, with the
# style sheet STYLE inside it so that the page works as one file.
if(MANDOC)
    execute_process(COMMAND "${MANDOC}" -T html "${INPUT}"
        OUTPUT_VARIABLE text RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "mandoc could not render ${INPUT}")
    endif()
    file(READ "${STYLE}" style)
    string(REPLACE "</head>" "<style>\n${style}</style>\n</head>" text "${text}")
else()
    file(READ "${INPUT}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
