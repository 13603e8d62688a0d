# cmake -DPROGRAM=<exe> -DHELP_ARGS=<a;b> -DNAME=<name> -DSUMMARY=<text> -DSYNOPSIS=<text>
#       -DOUTPUT=<page.1.gz> -DDATE=<yyyy-mm-dd> [-DEXTRA=<roff sections>] -P ManPage.cmake
# A manual page written from the program's own help text, so that the two never disagree;
# compressed, as the desktop's manual readers expect it.
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version RESULT_VARIABLE r1
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PROGRAM} ${HELP_ARGS} OUTPUT_VARIABLE help RESULT_VARIABLE r2)
if(NOT r1 EQUAL 0 OR NOT r2 EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} did not print its help")
endif()
string(REGEX MATCH "[0-9].*$" version "${version}")
# The usage line is the synopsis already.
string(REGEX REPLACE "(^|\n)Usage: [^\n]*\n\n?" "\\1" help "${help}")

# Roff reads a backslash as an escape and a leading dot or quote as a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(TOUPPER "${NAME}" title)
string(REPLACE "-" "\\-" synopsis "${SYNOPSIS}")
string(REPLACE "-" "\\-" roff_name "${NAME}")

get_filename_component(folder ${OUTPUT} DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
get_filename_component(page_name ${page} NAME)
set(plain ${folder}/plain/${page_name})
file(WRITE ${plain}
".TH ${title} 1 \"${DATE}\" \"${NAME} ${version}\" \"User Commands\"\n"
".SH NAME\n"
"${roff_name} \\- ${SUMMARY}\n"
".SH SYNOPSIS\n"
".B ${roff_name}\n"
"${synopsis}\n"
".SH DESCRIPTION\n"
".nf\n"
"${help}"
".fi\n")
# What the help does not say (the environment, the files), written as roff sections.
if(EXTRA)
  file(READ ${EXTRA} extra)
  file(APPEND ${plain} "${extra}")
endif()
# No name or date in the header, and the best compression, as Debian packages ship pages.
execute_process(COMMAND gzip -9 -n -c ${plain} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
