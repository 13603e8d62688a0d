# cmake -DINPUT=<file> -DOUTPUT=<file.gz> -P GzipFile.cmake: compressed without name or date.
execute_process(COMMAND gzip -9 -n -c ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${INPUT}")
endif()
