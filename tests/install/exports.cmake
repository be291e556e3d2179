# cmake -DNM=... -DLIBRARY=... -P exports.cmake: fails if the library exports something of the standard library or of
# the API layer's classes, which no user of its headers can name.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" symbols "${symbols}")
list(FILTER symbols INCLUDE REGEX "^[0-9a-f]+ [A-Za-z] ((typeinfo|typeinfo name|vtable|guard variable) for )?(std|__gnu_cxx|vrek)::")
list(LENGTH symbols count)
if(count GREATER 0)
  list(SUBLIST symbols 0 5 first)
  list(JOIN first "\n" first)
  message(FATAL_ERROR "${LIBRARY} exports ${count} internal symbols, such as\n${first}")
endif()
